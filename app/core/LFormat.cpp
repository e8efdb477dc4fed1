/*
 * Expands printf-style placeholders in one pass over the format. Each placeholder is parsed into a
 * Spec, its argument is chosen by position or by a running counter, and the value is rendered and
 * then padded to the width. Rendering converts the argument to what the conversion letter asks
 * for, whatever type it holds. Anything that cannot be matched is copied out as written.
 */
#include "app/core/LFormat.h"

#include <cmath>

namespace {

// A width or precision of -1 means that none was given, which differs from an explicit 0.
struct Spec {
  bool left = false, zero = false, plus = false, space = false;
  int width = -1, precision = -1;
  QChar conv;
};

// A text that is not a whole number gives 0, and a double loses its fraction.
qint64 asInt(const LArg& a) {
  return std::visit(
      [](const auto& v) -> qint64 {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, QString>) {
          return v.toLongLong();
        } else {
          return static_cast<qint64>(v);
        }
      },
      a.value());
}

double asDouble(const LArg& a) {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, QString>) {
          return v.toDouble();
        } else {
          return static_cast<double>(v);
        }
      },
      a.value());
}

QString signed_(const QString& digits, bool negative, const Spec& s, const QLocale& loc) {
  if (negative) return loc.negativeSign() + digits;
  if (s.plus) return loc.positiveSign() + digits;
  if (s.space) return QStringLiteral(" ") + digits;
  return digits;
}

QString renderNumber(const Spec& s, const LArg& a, const QLocale& loc) {
  QLocale l = loc;
  l.setNumberOptions(QLocale::OmitGroupSeparator);
  const char c = s.conv.toLatin1();
  if (c == 'd' || c == 'i') {
    qint64 v = asInt(a);
    // Negating in unsigned arithmetic keeps the smallest qint64 valid; its positive value does not
    // fit in a qint64.
    quint64 mag = v < 0 ? 0 - static_cast<quint64>(v) : static_cast<quint64>(v);
    QString digits = l.toString(mag);
    // Precision counts digits without the sign: "%.3d" turns -5 into "-005".
    if (s.precision >= 0) digits = digits.rightJustified(s.precision, l.zeroDigit().at(0));
    return signed_(digits, v < 0, s, loc);
  }
  if (c == 'u' || c == 'x' || c == 'X' || c == 'o') {
    // A negative value wraps to its 64-bit unsigned form, so -1 in "%x" gives sixteen "f".
    quint64 v = static_cast<quint64>(asInt(a));
    QString digits = c == 'u' ? l.toString(v) : QString::number(v, c == 'o' ? 8 : 16);
    if (c == 'X') digits = digits.toUpper();
    if (s.precision >= 0) digits = digits.rightJustified(s.precision, u'0');
    return digits;
  }
  double v = asDouble(a);
  char f = c == 'F' ? 'f' : c;
  int prec = s.precision >= 0 ? s.precision : 6;
  if ((f == 'g' || f == 'G') && prec == 0) prec = 1;
  // Formatted without its sign, which signed_ adds together with the "+" and space flags.
  QString digits = l.toString(std::fabs(v), f, prec);
  // The locale writes its own exponent mark; printf's case follows the conversion letter.
  if (f == 'e' || f == 'E' || f == 'g' || f == 'G') {
    digits.replace(l.exponential(),
                   f == 'e' || f == 'g' ? QStringLiteral("e") : QStringLiteral("E"),
                   Qt::CaseInsensitive);
  }
  // Negative zero gets no minus, but a small negative value keeps it after rounding: -0.01 in
  // "%.1f" gives "-0.0".
  return signed_(digits, std::signbit(v) && v != 0, s, loc);
}

QString renderText(const Spec& s, const LArg& a, const QLocale& loc) {
  QString text = std::visit(
      [&loc](const auto& v) -> QString {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, QString>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          QLocale l = loc;
          l.setNumberOptions(QLocale::OmitGroupSeparator);
          return l.toString(v, 'g', QLocale::FloatingPointShortest);
        } else {
          QLocale l = loc;
          l.setNumberOptions(QLocale::OmitGroupSeparator);
          return l.toString(v);
        }
      },
      a.value());
  if (s.precision >= 0) text.truncate(s.precision);
  return text;
}

// "-" wins over "0", and texts are never filled with zeros. For "%05d" and -42 the body has 3
// characters, so 2 zeros go in at index 1: "-0042".
QString pad(QString body, const Spec& s, bool numeric) {
  if (s.width < 0 || body.size() >= s.width) return body;
  qsizetype fill = s.width - body.size();
  if (s.left) return body + QString(fill, u' ');
  if (s.zero && numeric) {
    // Zeros go after the sign.
    qsizetype at = (!body.isEmpty() && !body[0].isDigit()) ? 1 : 0;
    return body.insert(at, QString(fill, u'0'));
  }
  return QString(fill, u' ') + body;
}

// Moves i past the digits read and gives 0 if there are none, so "%.f" means precision 0. Reading
// stops once n reaches 100000, which keeps the result below a million and n from overflowing.
int readNumber(const QString& f, qsizetype& i) {
  int n = 0;
  while (i < f.size() && f[i].isDigit() && n < 100000) n = n * 10 + f[i++].digitValue();
  return n;
}

}  // namespace

QString formatPrintf(const QString& format, const QList<LArg>& args, const QLocale& locale) {
  QString out;
  int nextArg = 0;
  qsizetype i = 0;
  while (i < format.size()) {
    QChar ch = format[i];
    if (ch != u'%') {
      out += ch;
      ++i;
      continue;
    }
    // Kept so that an unmatched placeholder can be copied from its "%" on.
    const qsizetype start = i++;
    if (i < format.size() && format[i] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // Optional position "n$".
    int position = -1;
    // Leading digits may be a position or a width. Without a "$" they are read again: in "%05d"
    // the "0" must still count as a flag.
    qsizetype save = i;
    if (i < format.size() && format[i].isDigit()) {
      int n = readNumber(format, i);
      if (i < format.size() && format[i] == u'$' && n > 0) {
        position = n - 1;
        ++i;
      } else {
        i = save;
      }
    }
    Spec s;
    // "'" and "#" are accepted but change nothing.
    for (; i < format.size(); ++i) {
      QChar f = format[i];
      if (f == u'-')
        s.left = true;
      else if (f == u'0')
        s.zero = true;
      else if (f == u'+')
        s.plus = true;
      else if (f == u' ')
        s.space = true;
      else if (f == u'\'' || f == u'#')
        continue;
      else
        break;
    }
    if (i < format.size() && format[i].isDigit()) s.width = readNumber(format, i);
    if (i < format.size() && format[i] == u'.') {
      ++i;
      s.precision = readNumber(format, i);
    }
    while (i < format.size() && QStringLiteral("hlqLzjt").contains(format[i])) ++i;
    // The text ended inside a placeholder.
    if (i >= format.size()) {
      out += format.mid(start);
      break;
    }
    s.conv = format[i++];
    static const QString kNumeric = QStringLiteral("diuxXofFeEgG");
    static const QString kText = QStringLiteral("@sSc");
    bool numeric = kNumeric.contains(s.conv);
    // A positional placeholder does not advance the counter for the others.
    int index = position >= 0 ? position : nextArg++;
    if ((!numeric && !kText.contains(s.conv)) || index >= args.size()) {
      out += format.mid(start, i - start);
      continue;
    }
    const LArg& a = args[index];
    if (s.conv == u'c') {
      // The argument is a UTF-16 code: 65 gives "A".
      out += pad(QString(QChar(static_cast<char16_t>(asInt(a)))), s, false);
    } else {
      out += pad(numeric ? renderNumber(s, a, locale) : renderText(s, a, locale), s, numeric);
    }
  }
  return out;
}
