// The status menu's bandwidth panel: while connected the network path and the session health
// line, then the current rates, the two-minute chart, and the per-site usage of this session
// or of the stored history, with Clear (confirmed) and Copy.
//
// The menu builds a new panel each time it rebuilds; the range, the Clear confirmation and the
// hovered sample start afresh with it. Main thread only.
#pragma once

#include <QWidget>
#include <optional>

#include "app/monitor/BandwidthPanelModel.h"

class BandwidthChartView;
class BandwidthPoller;
class FittedLine;
class NetworkPathView;
class Preferences;
class PreferencesManager;
class QLabel;
class QPushButton;
class QScrollArea;
class Scheduler;
class TunnelFacts;
class UsageListView;
class RateLabel;

class CompactBandwidthMenuView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kChartHeight = 36;
  static constexpr int kListHeight = 140;
  static constexpr int kPickerGap = 10;  // between the chart and the range picker

  CompactBandwidthMenuView(BandwidthPoller& poller, TunnelFacts& tunnel, PreferencesManager& config,
                           Preferences& prefs, Scheduler& scheduler, QWidget* parent = nullptr);

  BandwidthPanel::Range usageRange() const { return range_; }
  void setUsageRange(BandwidthPanel::Range range);
  bool confirmingClear() const { return confirmClear_; }
  std::optional<int> hoverSample() const { return hover_; }
  void setHoverSample(std::optional<int> sample);
  QList<UsageRow> usageRows() const;
  QSet<QString> hoveredTalkers() const;

  void clearUsageList();
  void copyUsageList();

  // The height the content needs at the width the panel has (a menu item gets its width only
  // after it was asked for a size, and wrapped text needs fewer lines when it is wider).
  QSize sizeHint() const override;

  // Parts, for tests and screenshots.
  BandwidthChartView* chart() const { return chart_; }
  NetworkPathView* pathView() const { return path_; }
  FittedLine* healthLabel() const { return health_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void refresh();
  void refreshButtons();
  // The menu that holds the panel sizes its items once; a part shown or hidden later (the
  // health line with the client's first status) changes the height the panel needs.
  void refitMenu();
  QPushButton* miniButton(const QString& text);

  BandwidthPoller& poller_;
  TunnelFacts& tunnel_;
  PreferencesManager& config_;
  Preferences& prefs_;
  Scheduler& scheduler_;

  BandwidthPanel::Range range_ = BandwidthPanel::Range::session;
  bool confirmClear_ = false;
  std::optional<int> hover_;

  NetworkPathView* path_;
  FittedLine* health_;
  RateLabel* rateIn_;
  RateLabel* rateOut_;
  BandwidthChartView* chart_;
  QPushButton* sessionTab_;
  QPushButton* historyTab_;
  QPushButton* clear_;
  QPushButton* cancel_;
  QPushButton* confirm_;
  QPushButton* copy_;
  QLabel* empty_;
  QScrollArea* scroll_;
  UsageListView* list_;
};
