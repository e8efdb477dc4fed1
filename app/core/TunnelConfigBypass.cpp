// The bypass-profile operations of the configuration record: the synchronisation book and
// its merge, saving, deleting, export and import, and the country offers built on the
// ready-made lists. Each is a plain mutation of the value; the caller stores it.
#include <QCollator>
#include <QSet>
#include <algorithm>

#include "app/core/L.h"
#include "app/core/TunnelConfig.h"

namespace {

constexpr qint64 kOfferQuietMs = 604800000;  // 7 days

// Turns a map that is present but empty into an absent one. The JSON writer omits absent fields,
// so the key disappears from the record instead of being stored as an empty object.
template <class M>
void resetIfEmpty(std::optional<M>& m) {
  if (m && m->isEmpty()) m.reset();
}

bool sameText(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Normalised hosts of entries, what is no host name and later repeats dropped.
QStringList normalisedHosts(const QStringList& entries, QStringList out = {}) {
  // Seeded from the starting list, so a host already in out is not appended again.
  QSet<QString> seen(out.begin(), out.end());
  for (const QString& e : entries) {
    QString h = TunnelConfig::bypassHostName(e);
    if (h.isEmpty() || seen.contains(h)) continue;
    seen.insert(h);
    out.append(h);
  }
  return out;
}

}  // namespace

// Lists live profiles first, then deletion marks. Only the domains field is filled for a profile;
// the apps field stays empty. A profile without a recorded time is given 1, the smallest time that
// applyBypassSync still accepts as a live entry, so that any real timestamp is later.
BypassSyncBook TunnelConfig::bypassSyncBook() const {
  BypassSyncBook book;
  const TimeMap times = bypassProfileTimes.value_or(TimeMap());
  const ProfileMap profiles = bypassProfiles.value_or(ProfileMap());
  for (auto it = profiles.begin(); it != profiles.end(); ++it)
    book.insert(it.key(), {BypassSyncField{*it, times.value(it.key(), 1)}, {}, {}});
  const TimeMap marks = bypassProfileDeleted.value_or(TimeMap());
  // A name that is both live and marked goes out as live only; the mark must not overwrite the
  // profile inserted above.
  for (auto it = marks.begin(); it != marks.end(); ++it)
    if (!book.contains(it.key())) book.insert(it.key(), {{}, {}, *it});
  return book;
}

// Replaces all three maps with what the answer holds, so a local profile that the answer does not
// name is dropped. The result tells whether the effective domain list changed, not whether any
// profile did.
bool TunnelConfig::applyBypassSync(const BypassSyncBook& answer) {
  // Taken before any field changes: it decides below whether the active list must be rewritten,
  // and it is the base for the return value.
  const QStringList before = bypassDomainsList();
  ProfileMap profiles;
  TimeMap times, marks;
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    const qint64 domainsAt = it->domains ? it->domains->at : 0;
    const qint64 appsAt = it->apps ? it->apps->at : 0;
    const qint64 latest = std::max(domainsAt, appsAt);
    // A tie goes to the deletion. With deletedAt 200, domains changed at 200 leave only the mark,
    // while domains changed at 201 bring the profile back and drop the mark.
    if (it->deletedAt && *it->deletedAt >= latest) {
      marks.insert(it.key(), *it->deletedAt);
    } else if (it->deletedAt || latest >= 1) {
      // An entry that carries only apps still becomes a profile, with an empty domain list.
      profiles.insert(it.key(), it->domains ? it->domains->values : QStringList());
      // The domains keep their own time even when the apps are newer: domains at 100 and apps at
      // 300 store 100. Storing 300 would make an old domain list look fresh in the next book.
      times.insert(it.key(), it->domains ? domainsAt : std::max<qint64>(appsAt, 0));
    }
  }
  bypassProfiles = profiles;
  bypassProfileTimes = times;
  bypassProfileDeleted = marks;
  resetIfEmpty(bypassProfiles);
  resetIfEmpty(bypassProfileTimes);
  resetIfEmpty(bypassProfileDeleted);
  // If the active profile is gone from the answer, only the selection is cleared; bypassDomains
  // stays in force as it was.
  if (activeBypassProfile) {
    auto it = profiles.find(*activeBypassProfile);
    if (it == profiles.end()) {
      activeBypassProfile.reset();
    } else if (*it != before) {
      // Straight to the field: the service's copy already carries its change time.
      bypassDomains = it->isEmpty() ? std::nullopt : std::optional<QStringList>(*it);
    }
  }
  return bypassDomainsList() != before;
}

// Sorts for display: case is ignored and digit runs compare as numbers, so "List 2" comes before
// "List 10". The sort is stable, so names the collator holds equal, such as "Work" and "work",
// stay in the map's key order and the result does not vary between calls.
QStringList TunnelConfig::bypassProfileNames() const {
  QStringList names = bypassProfiles.value_or(ProfileMap()).keys();
  QLocale locale = QLocale::system();
  // The C locale collates by code point and knows no digit runs.
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator collator(locale);
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(names.begin(), names.end(),
                   [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
  return names;
}

// Stores the current list under the trimmed name, replacing a profile of that name, and makes it
// active. A blank name returns false before anything is touched.
bool TunnelConfig::saveBypassProfile(const QString& rawName, qint64 nowMs) {
  const QString name = rawName.trimmed();
  if (name.isEmpty()) return false;
  if (!bypassProfiles) bypassProfiles.emplace();
  bypassProfiles->insert(name, bypassDomainsList());
  activeBypassProfile = name;
  // Besides recording the time, this lifts a deletion mark left by an earlier profile of the same
  // name.
  stampBypassProfile(name, nowMs);
  return true;
}

// Removes the profile but leaves bypassDomains alone, so the hosts stay in force with no profile
// selected.
void TunnelConfig::deleteBypassProfile(const QString& name, qint64 nowMs) {
  if (bypassProfiles) bypassProfiles->remove(name);
  resetIfEmpty(bypassProfiles);
  if (activeBypassProfile == name) activeBypassProfile.reset();
  if (bypassProfileTimes) bypassProfileTimes->remove(name);
  if (!bypassProfileDeleted) bypassProfileDeleted.emplace();
  // The mark is what carries the deletion into bypassSyncBook; without it the name would simply be
  // absent there. It is written even when no such profile existed.
  bypassProfileDeleted->insert(name, nowMs);
}

QByteArray TunnelConfig::exportBypassProfiles() const {
  BypassProfileFile file;
  // The names come from bypassProfiles itself, so the body, and with it the dereference, runs only
  // when the map is present.
  for (const QString& name : bypassProfileNames())
    file.profiles.append({name, bypassProfiles->value(name), std::nullopt});
  return file.encode();
}

// Decoding and the version check come before the first change, so a failed import leaves the
// record as it was. An imported profile replaces a stored one of the same name; others are kept.
// The count is of file entries with a name that is not blank, so a name given twice counts twice
// and its last list wins.
std::variant<int, BypassProfileFile::Failure> TunnelConfig::importBypassProfiles(
    const QByteArray& bytes, qint64 nowMs) {
  auto decoded = BypassProfileFile::decode(bytes);
  if (auto* bad = std::get_if<BypassProfileFile::Malformed>(&decoded)) return *bad;
  const BypassProfileFile& file = std::get<BypassProfileFile>(decoded);
  if (file.version != 1) return BypassProfileFile::Unsupported{file.version};
  ProfileMap working = bypassProfiles.value_or(ProfileMap());
  int count = 0;
  for (const BypassProfileFile::Profile& p : file.profiles) {
    const QString name = p.name.trimmed();
    if (name.isEmpty()) continue;
    working.insert(name, normalisedHosts(p.domains));
    stampBypassProfile(name, nowMs);
    ++count;
  }
  bypassProfiles = working;
  resetIfEmpty(bypassProfiles);
  // Runs after bypassProfiles is assigned. The setter then finds the profile already equal to the
  // list, so it updates bypassDomains without a second stamp.
  if (activeBypassProfile && working.contains(*activeBypassProfile))
    setBypassDomainsList(working.value(*activeBypassProfile), nowMs);
  return count;
}

// Finds the user's profile for a country. The name of the first ready-made list for that country
// is tried first, then the country code itself, both without regard to case.
std::optional<QString> TunnelConfig::bypassProfile(const QString& country) const {
  std::optional<QString> listName;
  for (const BypassBaseList& b : bypassBaseLists.value_or(QList<BypassBaseList>())) {
    if (b.country == country) {
      listName = b.name;
      break;
    }
  }
  const QStringList names = bypassProfileNames();
  if (listName) {
    for (const QString& n : names)
      if (sameText(n, *listName)) return n;
  }
  for (const QString& n : names)
    if (sameText(n, country)) return n;
  return std::nullopt;
}

// The reverse of bypassProfile: a ready-made list's name wins, and otherwise the profile name is
// tried as a region code in upper case, so "de" is tested as "DE".
std::optional<QString> TunnelConfig::bypassCountryOf(const QString& profile) const {
  for (const BypassBaseList& b : bypassBaseLists.value_or(QList<BypassBaseList>()))
    if (sameText(b.name, profile)) return b.country;
  const QString upper = profile.toUpper();
  if (BypassOffer::isRegionCode(upper)) return upper;
  return std::nullopt;
}

// The checks run from the most to the least specific: a profile for the country, then a ready-made
// list to create one from, and last turning off a profile that belongs to another country.
std::optional<BypassOffer> TunnelConfig::bypassOffer(qint64 nowMs) const {
  const QString country = bypassCountry.value_or(QString());
  if (country.isEmpty()) return std::nullopt;
  // Dismissed at 1000, the offer stays quiet until 604801000, when the difference is no longer
  // below the limit.
  if (bypassOfferDismissed && bypassOfferDismissed->contains(country) &&
      nowMs - bypassOfferDismissed->value(country) < kOfferQuietMs)
    return std::nullopt;
  if (auto p = bypassProfile(country)) {
    // A matching profile ends the search either way: if it is already active there is nothing to
    // offer.
    if (p == activeBypassProfile) return std::nullopt;
    return BypassOffer::switchTo(country, *p);
  }
  for (const BypassBaseList& b : bypassBaseLists.value_or(QList<BypassBaseList>()))
    if (b.country == country && !b.domains.isEmpty()) return BypassOffer::createBase(country, b);
  if (!activeBypassProfile) return std::nullopt;
  auto c = bypassCountryOf(*activeBypassProfile);
  // A profile whose country cannot be told is left alone, because nothing shows that it is for
  // another place.
  if (!c || *c == country) return std::nullopt;
  return BypassOffer::turnOff(country, *activeBypassProfile);
}

// Merges a ready-made list into its target profile and makes that profile active. Existing entries
// come first in their order, then the new hosts: b.com with a.com and b.com added gives b.com,
// a.com.
void TunnelConfig::addBypassBase(const BypassBaseList& base, qint64 nowMs) {
  const QString t = base.target(bypassProfileNames(), activeBypassProfile);
  const QStringList existing = bypassProfiles.value_or(ProfileMap()).value(t);
  QSet<QString> seen;
  QStringList merged;
  for (const QString& e : existing + normalisedHosts(base.domains)) {
    if (e.isEmpty() || seen.contains(e)) continue;
    seen.insert(e);
    merged.append(e);
  }
  // With no profile active the old active profile keeps its list.
  activeBypassProfile.reset();
  // Must precede the save, which reads its list back from bypassDomains.
  setBypassDomainsList(merged, nowMs);
  saveBypassProfile(t, nowMs);
}

// Gives the menu text: an "add" label when the target profile does not exist, a "top up" label
// with the number of hosts it lacks, or none when it lacks nothing.
std::optional<QString> TunnelConfig::bypassBaseItem(const BypassBaseList& base) const {
  const QString t = base.target(bypassProfileNames(), activeBypassProfile);
  if (!bypassProfiles || !bypassProfiles->contains(t)) return L("Add ready-made: %@", base.name);
  QSet<QString> have;
  // Both sides are normalised before comparing, so a stored "A.com" covers a.com in the ready-made
  // list and is not counted.
  for (const QString& d : bypassProfiles->value(t)) have.insert(bypassHostName(d));
  int missing = 0;
  for (const QString& d : base.domains) {
    QString h = bypassHostName(d);
    if (!h.isEmpty() && !have.contains(h)) ++missing;
  }
  if (missing == 0) return std::nullopt;
  return L("Top up “%@” from the ready-made list (+%d)", t, missing);
}
