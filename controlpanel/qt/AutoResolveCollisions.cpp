/*
 * Fits labels, check boxes and buttons to their texts, then moves overlapping controls to the
 * right, column by column. The children are sorted by left edge, and those with the same x form a
 * column whose right edges are noted per pixel row for the next column to be tested against.
 * FitChild calls back into the pass for tab pages and filled containers, so inner parents are
 * widened before the outer one is measured.
 */
#include "controlpanel/qt/AutoResolveCollisions.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace kw {
namespace {

// Plain containers whose children are the form's own controls; a combo or spin box has
// children too, but those are its inner parts.
bool IsContainer(const QWidget* w) {
  // The exact class name is compared because a QLabel also inherits QFrame and must not count as a
  // container.
  const char* name = w->metaObject()->className();
  return qstrcmp(name, "QWidget") == 0 || qstrcmp(name, "QFrame") == 0 || qobject_cast<const QGroupBox*>(w);
}

std::vector<QWidget*> Children(QWidget* parent) {
  std::vector<QWidget*> out;
  for (QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!w->isWindow()) out.push_back(w);
  return out;
}

void FitChild(QWidget* form, QWidget* child) {
  if (auto* label = qobject_cast<QLabel*>(child)) {
    if (!label->wordWrap() && !label->text().contains(QLatin1Char('\r'))) label->adjustSize();
  } else if (auto* check = qobject_cast<QCheckBox*>(child)) {
    check->adjustSize();
  } else if (qobject_cast<QPushButton*>(child) || qobject_cast<QToolButton*>(child)) {
    auto* button = static_cast<QAbstractButton*>(child);
    // Buttons only grow: the caption's width in the form's font plus 12 pixels is a minimum, and a
    // wider button keeps its size.
    const int wanted = QFontMetrics(form->font()).horizontalAdvance(button->text()) + 12;
    if (button->width() < wanted) button->resize(wanted, button->height());
  } else if (auto* tabs = qobject_cast<QTabWidget*>(child)) {
    for (int i = 0; i < tabs->count(); ++i) AutoResolveCollisions(form, tabs->widget(i));
  } else if (IsContainer(child) && !Children(child).empty()) {
    AutoResolveCollisions(form, child);
  }
}

}  // namespace

QSize AutoResolveCollisions(QWidget* form, QWidget* parent) {
  if (!parent) parent = form;
  // Right edges reached per pixel row, in the current and the previous column; a control that
  // reaches above or below the rows kept here only counts on the rows it shares with them.
  const int rows = 2 * std::max(parent->height(), 0) + 1;
  std::vector<int> current(rows, 0), previous(rows, 0);
  auto rowRange = [rows](const QWidget* w, int& first, int& last) {
    first = std::max(w->y(), 0);
    last = std::min(w->y() + w->height() - 1, rows - 1);
    return first <= last;
  };

  std::vector<QWidget*> children = Children(parent);
  for (QWidget* child : children) FitChild(form, child);
  std::stable_sort(children.begin(), children.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });

  int columnLeft = 0, largest = 0;
  for (QWidget* child : children) {
    if (child->x() > columnLeft) {
      previous.swap(current);
      std::fill(current.begin(), current.end(), 0);
      columnLeft = child->x();
    }
    int first = 0, last = -1;
    if (rowRange(child, first, last)) {
      // Only rows the control itself covers are looked at. A label at 8 that was fitted to 120
      // pixels reaches 8 + 120 + 5 = 133, so a control at 100 on one of its rows moves to 133,
      // while one below it stays.
      const int reach = *std::max_element(previous.begin() + first, previous.begin() + last + 1);
      if (reach > child->x()) child->move(reach, child->y());
      const int right = child->x() + child->width() + 5;
      std::fill(current.begin() + first, current.begin() + last + 1, right);
    }
    largest = std::max(largest, child->x() + child->width() + 5);
  }

  if (parent->width() < largest) {
    // A tab page lies in the tab widget's inner stack, which sets the page's size, so the tab
    // widget is widened instead. A page of 480 that needs 520 makes it 40 wider.
    auto* stack = qobject_cast<QStackedWidget*>(parent->parentWidget());
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    if (tabs)
      tabs->resize(tabs->width() + largest - parent->width(), tabs->height());
    else
      parent->resize(largest, parent->height());
  }
  return parent == form ? form->size() : QSize();
}

}  // namespace kw
