// A list model that holds its rows: they change only through its calls, so that a view hears of
// one new row, one changed row or a new list, and keeps the delegates of the rows that stayed (a
// press on a row's button survives a change of that row).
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

 signals:
  void countChanged();

 protected:
  void rowChanged(int row) {
    const QModelIndex at = index(row);
    emit dataChanged(at, at);
  }
};

// The list of its rows, each row's roles from roleData.
template <class Row>
class RowModel : public RowListModel {
 public:
  using RowListModel::RowListModel;

  const std::vector<Row>& rows() const { return rows_; }

  void append(Row row) {
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
    emit countChanged();
  }

  // A list of its own: every delegate is made anew.
  void replace(std::vector<Row> next) {
    const bool resized = rows_.size() != next.size();
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    if (resized) emit countChanged();
  }

  // The same list, maybe changed: rows that differ are told one by one while the length stays;
  // another length is a new list.
  void assign(std::vector<Row> next) {
    if (rows_.size() != next.size()) return replace(std::move(next));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i] == next[i]) continue;
      rows_[i] = std::move(next[i]);
      rowChanged(static_cast<int>(i));
    }
  }

  // Changes the rows `matches` picks, each through `change`, and tells of each.
  template <class Matches, class Change>
  void update(const Matches& matches, const Change& change) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!matches(std::as_const(rows_[i]))) continue;
      change(rows_[i]);
      rowChanged(static_cast<int>(i));
    }
  }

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
  std::vector<Row> rows_;
};

}  // namespace app
