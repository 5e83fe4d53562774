/*
 * Draws panels of overlaid histograms into one image and saves it as a PNG. WriteHistograms lays
 * out the panels, at most two in a row, and DrawPanel paints each one with the same painter.
 * DrawPanel first finds a value range common to the panel's series, then builds two mappings from
 * values and shares to pixels that all later drawing uses. Shading and grid are painted before the
 * bars and the legend, so the data lies on top.
 */
#include "bench/Chart.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "bench/Analysis.h"

namespace bench {
namespace {

constexpr int kPanelWidth = 720;
constexpr int kPanelHeight = 500;
constexpr int kCaptionHeight = 44;
constexpr int kBins = 80;
constexpr int kDecades = 4;  // 100 % down to 0.01 %

// Rounds a sixth of the range up to 1, 2, 5 or 10 times a power of ten, so a range holds at most
// six whole steps. A range of 26 gives raw 4.33 and decade 1, hence a step of 5; a range of 34
// gives raw 5.67, hence 10. The range must be above zero for the logarithm.
double NiceStep(double range) {
  const double raw = range / 6;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * decade >= raw) return m * decade;
  }
  return 10 * decade;
}

// Adding steps up can leave a tiny remainder where a tick should be 0, which would print in
// exponent form. Six significant digits hide the same rounding in the other labels.
QString Number(double v) {
  if (std::fabs(v) < 1e-9) v = 0;
  return QString::number(v, 'g', 6);
}

void DrawPanel(QPainter& p, const QRect& area, const Panel& panel) {
  std::vector<double> all;
  for (const Series& s : panel.series) all.insert(all.end(), s.values.begin(), s.values.end());
  // The margins hold the title above, the share labels on the left and the value labels and axis
  // text below. A 720 by 500 panel leaves a plot of 618 by 380.
  const QRect plot = area.adjusted(78, 56, -24, -64);
  p.setPen(Qt::black);
  QFont title = p.font();
  title.setBold(true);
  p.save();
  p.setFont(title);
  p.drawText(QRect(area.left(), area.top() + 8, area.width(), 22), Qt::AlignHCenter, panel.title);
  p.restore();
  if (all.empty()) {
    p.drawText(plot, Qt::AlignCenter, QStringLiteral("no values"));
    return;
  }
  // The body of every series in full; the far tail goes to the edge bins.
  double lo = all.front(), hi = all.front();
  // The first series with values replaces the starting lo and hi instead of being merged with
  // them, so an outlier that happens to come first cannot stretch the range.
  bool first = true;
  for (const Series& s : panel.series) {
    if (s.values.empty()) continue;
    const double l = *Percentile(s.values, 1), h = *Percentile(s.values, 97);
    lo = first ? l : std::min(lo, l);
    hi = first ? h : std::max(hi, h);
    first = false;
  }
  // The lower limits on the padding keep the range above zero when all values are equal, since the
  // mappings and binWidth divide by it. If every value is 25, pad is 0.0025 and the range runs
  // from 24.9975 to 25.0025.
  const double pad = std::max((hi - lo) * 0.15, std::max(std::fabs(hi) * 1e-4, 1e-3));
  lo -= pad;
  hi += pad;
  const double binWidth = (hi - lo) / kBins;

  const auto xOf = [&](double v) { return plot.left() + (v - lo) / (hi - lo) * plot.width(); };
  // Maps a share to a height on the log scale: 1 lies at the top, 0.01 has logarithm -2 and lies
  // halfway up, and 0.0001 or less lies on the bottom line.
  const auto yOfShare = [&](double share) {
    const double decades = std::clamp(std::log10(share), -static_cast<double>(kDecades), 0.0);
    return plot.bottom() - (decades + kDecades) / kDecades * plot.height();
  };

  // Grid and axes; the edge bins also hold what lies beyond the range.
  const QColor edge(238, 238, 238);
  p.fillRect(QRectF(QPointF(plot.left(), plot.top()), QPointF(xOf(lo + binWidth), plot.bottom())),
             edge);
  p.fillRect(QRectF(QPointF(xOf(hi - binWidth), plot.top()), QPointF(plot.right(), plot.bottom())),
             edge);
  p.setPen(QColor(225, 225, 225));
  for (int d = 0; d <= kDecades; ++d) {
    const double y = yOfShare(std::pow(10.0, -d));
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }
  const double step = NiceStep(hi - lo);
  // Starts at the first multiple of step inside the range, so that ticks fall on round values: lo
  // 24.3 with step 0.5 starts at 24.5. The label loop below must start and advance the same way to
  // stay on these lines.
  for (double v = std::ceil(lo / step) * step; v <= hi; v += step) {
    p.drawLine(QPointF(xOf(v), plot.top()), QPointF(xOf(v), plot.bottom()));
  }
  p.setPen(Qt::black);
  p.drawRect(plot);
  for (int d = 0; d <= kDecades; ++d) {
    const double y = yOfShare(std::pow(10.0, -d));
    p.drawText(QRectF(area.left(), y - 9, plot.left() - area.left() - 6, 18),
               Qt::AlignRight | Qt::AlignVCenter, Number(100 * std::pow(10.0, -d)) + " %");
  }
  for (double v = std::ceil(lo / step) * step; v <= hi; v += step) {
    p.drawText(QRectF(xOf(v) - 40, plot.bottom() + 4, 80, 18), Qt::AlignHCenter, Number(v));
  }
  p.drawText(QRect(plot.left(), plot.bottom() + 24, plot.width(), 20), Qt::AlignHCenter,
             panel.axis);
  p.save();
  p.translate(area.left() + 14, plot.center().y());
  p.rotate(-90);
  p.drawText(QRect(-plot.height() / 2, -10, plot.height(), 20), Qt::AlignHCenter,
             QStringLiteral("share of values per bin (log)"));
  p.restore();

  // One filled step outline per series.
  int legendY = plot.top() + 6;
  for (const Series& s : panel.series) {
    if (s.values.empty()) continue;
    std::vector<uint64_t> counts(kBins, 0);
    std::size_t outside = 0;
    for (double v : s.values) {
      // floor, not plain truncation, sends a value just below lo to bin -1, so that it counts as
      // outside; truncation would give 0. A value equal to hi gives bin 80 and counts as outside
      // too.
      int bin = static_cast<int>(std::floor((v - lo) / binWidth));
      if (bin < 0 || bin >= kBins) ++outside;
      counts[static_cast<std::size_t>(std::clamp(bin, 0, kBins - 1))] += 1;
    }
    QColor fill = s.color;
    fill.setAlpha(70);
    const double n = static_cast<double>(s.values.size());
    for (int b = 0; b < kBins; ++b) {
      // An empty bin's share would be clamped to the bottom and draw a false outline along the
      // axis.
      if (counts[static_cast<std::size_t>(b)] == 0) continue;
      const double y = yOfShare(static_cast<double>(counts[static_cast<std::size_t>(b)]) / n);
      const QRectF bar(QPointF(xOf(lo + b * binWidth), y),
                       QPointF(xOf(lo + (b + 1) * binWidth), plot.bottom()));
      p.fillRect(bar, fill);
      p.setPen(QPen(s.color, 2));
      p.drawLine(bar.topLeft(), bar.topRight());
    }
    const Summary sum = Summarize(s.values);
    const auto one = [](double v) { return QString::number(v, 'f', 1); };
    QStringList lines{QStringLiteral("%1: %2 values, median %3, 99th percentile %4")
                          .arg(s.label)
                          .arg(s.values.size())
                          .arg(one(sum.median), one(sum.p99))};
    if (outside > 0) {
      lines << QStringLiteral("%1 beyond the range, in the shaded edge bins; max %2")
                   .arg(outside)
                   .arg(one(sum.max));
    }
    p.fillRect(QRect(plot.left() + 8, legendY + 3, 14, 10), s.color);
    p.setPen(Qt::black);
    for (const QString& line : lines) {
      p.drawText(QRect(plot.left() + 28, legendY - 2, plot.width() - 36, 20),
                 Qt::AlignLeft | Qt::AlignVCenter, line);
      legendY += 18;
    }
    legendY += 4;
  }
}

}  // namespace

bool WriteHistograms(const QString& path, const QString& caption,
                     const std::vector<Panel>& panels) {
  // Two panels a row.
  const int count = std::max<int>(1, static_cast<int>(panels.size()));
  // Three panels give two columns and (3 + 1) / 2 = 2 rows. Without panels, count is still 1, so
  // the division holds and the image shows only the caption.
  const int columns = std::min(count, 2), rows = (count + columns - 1) / columns;
  QImage image(kPanelWidth * columns, kPanelHeight * rows + kCaptionHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  p.setFont(font);
  for (int i = 0; i < static_cast<int>(panels.size()); ++i) {
    DrawPanel(
        p, QRect(i % columns * kPanelWidth, i / columns * kPanelHeight, kPanelWidth, kPanelHeight),
        panels[static_cast<std::size_t>(i)]);
  }
  p.setPen(QColor(80, 80, 80));
  p.drawText(QRect(12, kPanelHeight * rows, image.width() - 24, kCaptionHeight),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, caption);
  p.end();
  // Creates the target's folder if needed. A failure here is not checked by itself; it shows in
  // the result of save.
  QFileInfo(path).absoluteDir().mkpath(QStringLiteral("."));
  return image.save(path, "PNG");
}

}  // namespace bench
