// Test main for the application core: a QCoreApplication (no GUI), an application home in a
// temporary folder and the file secret store, so no test touches the user's own files or the
// desktop's Secret Service.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  QTemporaryDir home;
  // A test that runs this program again as a child (a restart of the application) hands it
  // its own home with NV_TEST_KEEP_HOME.
  if (!qEnvironmentVariableIsSet("NV_TEST_KEEP_HOME"))
    qputenv("NV_APP_HOME", home.path().toLocal8Bit());
  qputenv("NV_APP_SECRET_STORE", "file");
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
