#include "row_list_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

struct Row {
  std::string name;
  int value = 0;
  bool operator==(const Row&) const = default;
};

class Rows : public RowModel<Row> {
 public:
  using RowModel::RowModel;

 protected:
  QVariant roleData(const Row& row, int role) const override {
    return role == Qt::DisplayRole ? QVariant(QString::fromStdString(row.name)) : QVariant(row.value);
  }
};

// What a view heard of one change.
struct Heard {
  int inserted = 0;
  int reset = 0;
  int counted = 0;
  std::vector<int> changedRows;
  bool operator==(const Heard&) const = default;
};

TEST(RowModel, EachChangeIsToldAsNarrowlyAsItIs) {
  const std::vector<Row> abc{{"a", 1}, {"b", 2}, {"c", 3}};
  struct Case {
    const char* name;
    void (*change)(Rows&);
    std::vector<Row> after;
    Heard heard;
  } cases[] = {
      {"append",
       [](Rows& m) {
         m.append({"d", 4});
       },
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       {1, 0, 1, {}}},
      {"assign, one row changed",
       [](Rows& m) {
         m.assign({{"a", 1}, {"b", 20}, {"c", 3}});
       },
       {{"a", 1}, {"b", 20}, {"c", 3}},
       {0, 0, 0, {1}}},
      {"assign, the same rows",
       [](Rows& m) {
         m.assign({{"a", 1}, {"b", 2}, {"c", 3}});
       },
       abc,
       {}},
      {"assign, another length",
       [](Rows& m) {
         m.assign({{"x", 9}});
       },
       {{"x", 9}},
       {0, 1, 1, {}}},
      {"replace, the same length",
       [](Rows& m) {
         m.replace({{"x", 1}, {"y", 2}, {"z", 3}});
       },
       {{"x", 1}, {"y", 2}, {"z", 3}},
       {0, 1, 0, {}}},
      {"update the rows picked",
       [](Rows& m) { m.update([](const Row& r) { return r.value != 2; }, [](Row& r) { r.value *= 10; }); },
       {{"a", 10}, {"b", 2}, {"c", 30}},
       {0, 0, 0, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows model(nullptr);
    model.replace(abc);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy counted(&model, &RowListModel::countChanged);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    c.change(model);
    Heard heard{
        static_cast<int>(inserted.size()), static_cast<int>(reset.size()), static_cast<int>(counted.size()), {}};
    for (const QList<QVariant>& args : changed) heard.changedRows.push_back(args[0].toModelIndex().row());
    EXPECT_EQ(model.rows(), c.after);
    EXPECT_TRUE(heard == c.heard);
    EXPECT_EQ(model.count(), static_cast<int>(c.after.size()));
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString().toStdString(), c.after[0].name);
  }
}

}  // namespace
}  // namespace app
