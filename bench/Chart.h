#pragma once
// Histograms drawn side by side into one PNG with QPainter.
#include <QColor>
#include <QString>
#include <vector>

namespace bench {

struct Series {
  QString label;
  QColor color;
  std::vector<double> values;
};

struct Panel {
  QString title;
  QString axis;  // the x axis, with its unit
  std::vector<Series> series;
};

// Each panel's range covers every series from its 1st to its 97th percentile;
// values beyond fall into the shaded outermost bins and the legend says how
// many and how far. Counts are shares of
// each series on a logarithmic scale, so that rare late values show.
bool WriteHistograms(const QString& path, const QString& caption, const std::vector<Panel>& panels);

}  // namespace bench
