// Test main for the application's widgets: a QApplication on the offscreen platform unless
// the environment names another, so the tests run without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("NV_APP_HOME", home.path().toLocal8Bit());
  qputenv("NV_APP_SECRET_STORE", "file");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
