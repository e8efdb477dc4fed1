// The QR image: its size, and that a real reader gets the text back.
#include "app/windows/QRCode.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

// zbarimg's reading of the image, or "" when it found no code.
QString decode(const QImage& img) {
  QTemporaryDir dir;
  const QString path = dir.filePath("code.png");
  EXPECT_TRUE(img.save(path));
  QProcess p;
  // Needs zbarimg on the PATH. --raw leaves out the symbol type prefix, and -Sbinary hands over
  // the bytes undecoded, so the UTF-8 text can be compared as it was encoded.
  p.start("zbarimg", {"--raw", "-q", "-Sbinary", path});
  EXPECT_TRUE(p.waitForFinished(60'000));
  QByteArray out = p.readAllStandardOutput();
  // One trailing newline at most is taken as the tool's own line end.
  if (out.endsWith('\n')) out.chop(1);
  return QString::fromUtf8(out);
}

TEST(QRCodeTest, DecodesBackAt240) {
  const QString link =
      "norvanetunnel://join?token=inv_4f2a9c0d1e&server=vpn.norvane.example%3A8445&name=Home"
      "&network=net-home&coord=https%3A%2F%2Fcoord.norvane.example%2F" +
      QString(200, QLatin1Char('x'));
  for (const QString& text : {link, QStringLiteral("Привет, мир — 你好")}) {
    std::optional<QImage> img = QRCode::image(text, 240);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), QSize(240, 240));
    EXPECT_EQ(decode(*img), text);
  }
}

TEST(QRCodeTest, ScaledWithoutSmoothing) {
  // Three bytes fit the smallest symbol: 21 modules plus 8 of quiet zone make 29, so a module is
  // 240 / 29, about 8.28 pixels. At such a fraction, smoothing would leave grey pixels along the
  // edges.
  std::optional<QImage> img = QRCode::image("abc", 240);
  ASSERT_TRUE(img);
  for (int y = 0; y < img->height(); ++y) {
    for (int x = 0; x < img->width(); ++x) {
      QRgb c = img->pixel(x, y);
      ASSERT_TRUE(c == qRgb(0, 0, 0) || c == qRgb(255, 255, 255)) << x << "," << y;
    }
  }
}

TEST(QRCodeTest, TooLongOrNoSize) {
  EXPECT_FALSE(QRCode::image(QString(3000, QLatin1Char('a')), 240));  // level M holds 2331 bytes
  EXPECT_TRUE(QRCode::image(QString(2300, QLatin1Char('a')), 240));
  EXPECT_FALSE(QRCode::image("abc", 0));
}

}  // namespace
