/*
 * Reports whether the network looks usable, from Qt's network information when that gives a known
 * state, otherwise from the kernel's routing tables. Both monitors queue their first report, so it
 * arrives through the owner's event loop after start() has returned. The routing variant has a
 * thread that waits for change notices and only posts to the owner, where the tables are then read
 * again.
 */
#include "app/tunnel/PathMonitor.h"

#include <QFile>
#include <QNetworkInformation>
#include <QPointer>
#include <thread>

#include "client/netwatch/netwatch.h"
#include "common/rt/context.h"

namespace {

class QtPathMonitor : public PathMonitor {
 public:
  explicit QtPathMonitor(QNetworkInformation* info) : info_(info) {}
  void start() override {
    connect(info_, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability r) { emit pathUpdated(usable(r)); });
    QMetaObject::invokeMethod(
        this, [this] { emit pathUpdated(usable(info_->reachability())); }, Qt::QueuedConnection);
  }

 private:
  // Site, a network without the wider internet, counts as usable. Local, Disconnected and Unknown
  // do not, so a state that becomes Unknown later is reported as no path.
  static bool usable(QNetworkInformation::Reachability r) {
    return r == QNetworkInformation::Reachability::Online ||
           r == QNetworkInformation::Reachability::Site;
  }
  QNetworkInformation* info_;
};

// A default route (IPv4 or IPv6) in the kernel's tables.
bool hasDefaultRoute() {
  QFile v4("/proc/net/route");
  if (v4.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : v4.readAll().split('\n')) {
      QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() > 2 && f[1] == "00000000" && f[0] != "Iface") return true;
    }
  }
  QFile v6("/proc/net/ipv6_route");
  if (v6.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : v6.readAll().split('\n')) {
      QList<QByteArray> f = line.simplified().split(' ');
      // Columns 0 and 1 are the destination and its prefix length, column 9 the device. Linux can
      // list an unreachable ::/0 on lo without any IPv6 connection, so lo is not counted.
      if (f.size() > 9 && f[0] == QByteArray(32, '0') && f[1] == "00" && f[9] != "lo") return true;
    }
  }
  return false;
}

class NetlinkPathMonitor : public PathMonitor {
 public:
  // Cancel must come before join: the thread leaves its loop only when Recv() yields no value.
  // Both tests cover a monitor that was never started.
  ~NetlinkPathMonitor() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // To be called once: assigning over a thread that is still joinable terminates the process.
  void start() override {
    std::tie(quit_, cancel_) = nv::rt::WithCancel(nv::rt::Background());
    auto changes = nv::netwatch::Changes(quit_);
    QPointer<NetlinkPathMonitor> self(this);
    report();
    thread_ = std::thread([changes, self] {
      while (changes->Recv().has_value()) {
        // The object is still alive here because its destructor joins this thread. The queued call
        // may run later, hence the QPointer test inside it.
        QMetaObject::invokeMethod(
            self,
            [self] {
              if (self) self->report();
            },
            Qt::QueuedConnection);
      }
    });
  }

 private:
  void report() {
    QPointer<NetlinkPathMonitor> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) emit self->pathUpdated(hasDefaultRoute());
        },
        Qt::QueuedConnection);
  }
  nv::rt::ContextPtr quit_;
  nv::rt::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PathMonitor> makeSystemPathMonitor() {
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    QNetworkInformation* info = QNetworkInformation::instance();
    // A backend can load and still not know the state; the routing tables then serve instead.
    if (info && info->reachability() != QNetworkInformation::Reachability::Unknown)
      return std::make_unique<QtPathMonitor>(info);
  }
  return std::make_unique<NetlinkPathMonitor>();
}
