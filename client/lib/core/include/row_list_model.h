// A list model over rows its owner keeps: the owner changes its vector through these calls, so
// that a view hears of one new row, one changed row or a new list, and keeps the delegates of
// the rows that stayed (a press on a row's button survives a change of that row).
#pragma once

#include <QAbstractListModel>
#include <QVariant>

#include <utility>
#include <vector>

namespace app {

class RowListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;

  int count() const { return rowCount(); }

  template <class Row>
  void append(std::vector<Row>& rows, Row row) {
    const int at = static_cast<int>(rows.size());
    beginInsertRows({}, at, at);
    rows.push_back(std::move(row));
    endInsertRows();
    emit countChanged();
  }

  // A list of its own: every delegate is made anew.
  template <class Row>
  void reset(std::vector<Row>& rows, std::vector<Row> next) {
    const bool resized = rows.size() != next.size();
    beginResetModel();
    rows = std::move(next);
    endResetModel();
    if (resized) emit countChanged();
  }

  // The same list, maybe changed: rows that differ are told one by one while the length stays;
  // another length is a new list.
  template <class Row>
  void assign(std::vector<Row>& rows, std::vector<Row> next) {
    if (rows.size() != next.size()) return reset(rows, std::move(next));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == next[i]) continue;
      rows[i] = std::move(next[i]);
      rowChanged(static_cast<int>(i));
    }
  }

  void rowChanged(int row) {
    const QModelIndex at = index(row);
    emit dataChanged(at, at);
  }

 signals:
  void countChanged();
};

// The list over one vector of rows, each row's roles from roleData.
template <class Row>
class RowModel : public RowListModel {
 public:
  RowModel(const std::vector<Row>& rows, QObject* parent) : RowListModel(parent), rows_(rows) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
    return roleData(rows_[static_cast<std::size_t>(index.row())], role);
  }

 protected:
  virtual QVariant roleData(const Row& row, int role) const = 0;

 private:
  const std::vector<Row>& rows_;
};

}  // namespace app
