// NorvaneTunnel: a tray application that supervises nv-client.
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "app/shell/AppDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/ui/AlertBox.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("NorvaneTunnel"));
  // The short version, then the build number, as the status menu shows them.
  QApplication::setApplicationVersion(QStringLiteral("1.0 1"));
  QGuiApplication::setDesktopFileName(QStringLiteral("norvanetunnel"));
  // Every model's alert is drawn by the widget kit.
  Alert::setRunner(ui::showAlert);
  QStringList links;
  for (const QString& a : app.arguments().mid(1))
    if (a.startsWith(QLatin1String("norvanetunnel:"), Qt::CaseInsensitive)) links << a;

  // A second start hands its links to the running instance and ends.
  SingleInstance instance;
  if (instance.forward(links)) return 0;
  if (!instance.listen()) {
    qWarning("NorvaneTunnel: another instance is starting; links not delivered");
    return 1;
  }

  AppDelegate delegate;
  QObject::connect(&instance, &SingleInstance::received, &delegate, [&delegate](const QStringList& args) {
    QList<QUrl> urls;
    for (const QString& a : args) urls << QUrl(a);
    delegate.openURLs(urls);
  });
  QList<QUrl> urls;
  for (const QString& a : links) urls << QUrl(a);
  delegate.openURLs(urls);
  delegate.launch();
  return app.exec();
}
