/*
 * Keeps an INI file in memory as ordered sections of ordered lines, so that comments, blank lines
 * and duplicates survive a load and save. Section 0 has no name and holds whatever comes before
 * the first header. Lookups go through hash indexes, one over the sections and one over the keys
 * of each section, which ignore case and return positions in those vectors. Any insertion or
 * removal shifts the positions, so the edit methods rebuild the index concerned before they
 * return. Changes reach the disk only through save or saveAs.
 */
#include "core/ini_file.h"

#include <QFile>
#include <QSaveFile>

namespace brannic {

namespace {
char16_t foldChar(QChar c) {
  const char16_t u = c.unicode();
  if (u < 128) return (u >= 'A' && u <= 'Z') ? static_cast<char16_t>(u + 32) : u;
  return c.toCaseFolded().unicode();
}

// Folds with foldChar just as caselessEqual does, so "Time" and "TIME" get the same hash. Lookups
// compare hashes first, so a change to the folding must reach both functions.
std::size_t caselessHash(QStringView text) {
  std::size_t hash = 1469598103934665603ull;
  for (const QChar c : text) hash = (hash ^ foldChar(c)) * 1099511628211ull;
  return hash;
}

bool caselessEqual(QStringView a, QStringView b) {
  if (a.size() != b.size()) return a.compare(b, Qt::CaseInsensitive) == 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (foldChar(a[i]) != foldChar(b[i])) return a.compare(b, Qt::CaseInsensitive) == 0;
  return true;
}
}  // namespace

void IniFile::Index::clear() {
  entries_.clear();
  slots_.clear();
}

// Makes room for `count` names. The number of slots is a power of two, so that a mask can replace
// the modulo, and at least twice `count`: 20 names get 64 slots. At least half of them thus stay
// empty, which is what ends the probing loops.
void IniFile::Index::reserve(std::size_t count) {
  entries_.reserve(count);
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  if (size > slots_.size()) {
    slots_.assign(size, 0);
    // Moves the entries with their stored hashes; their names are already distinct, so none are
    // compared.
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t at = entries_[e].hash & (slots_.size() - 1);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      // A slot holds the entry's number plus one, because 0 marks it as free.
      slots_[at] = static_cast<int>(e + 1);
    }
  }
}

void IniFile::Index::grow() { reserve(entries_.size() * 2 + 8); }

// The first name wins: a later one that differs only in case is dropped, so lookups find the
// earliest line or section.
void IniFile::Index::insertFirst(QStringView name, int value) {
  // Must come before the slot is worked out, because growing changes the mask. The ninth name no
  // longer fits 16 slots, and the table grows to 64.
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  const std::size_t hash = caselessHash(name);
  std::size_t at = hash & (slots_.size() - 1);
  while (slots_[at] != 0) {
    const Entry& e = entries_[static_cast<std::size_t>(slots_[at] - 1)];
    if (e.hash == hash && caselessEqual(e.name, name)) return;
    at = (at + 1) & (slots_.size() - 1);
  }
  entries_.push_back(Entry{hash, name, value});
  slots_[at] = static_cast<int>(entries_.size());
}

int IniFile::Index::find(QStringView name) const {
  // Without slots the mask would be 0 - 1 and the loop would read outside the vector. This also
  // covers a section that writeString has just created.
  if (slots_.empty()) return -1;
  const std::size_t hash = caselessHash(name);
  std::size_t at = hash & (slots_.size() - 1);
  while (slots_[at] != 0) {
    const Entry& e = entries_[static_cast<std::size_t>(slots_[at] - 1)];
    if (e.hash == hash && caselessEqual(e.name, name)) return e.value;
    at = (at + 1) & (slots_.size() - 1);
  }
  return -1;
}

IniFile::IniFile(const QString& path) { load(path); }

// A file that cannot be opened leaves an empty object that still remembers the path, so values
// written later can be saved there.
bool IniFile::load(const QString& path) {
  path_ = path;
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    loadFromBytes(QByteArray());
    return false;
  }
  loadFromBytes(file.readAll());
  return true;
}

void IniFile::loadFromBytes(const QByteArray& bytes) {
  sections_.clear();
  sectionIndex_.clear();
  // The nameless section must exist before the first line is read, since lines go to
  // sections_.back().
  sections_.push_back(Section{});
  // Latin-1 maps every byte to one character, so toLatin1 in toBytes gives the same bytes back.
  const QString text = QString::fromLatin1(bytes);
  const QStringView all(text);
  qsizetype start = 0;
  const qsizetype size = all.size();
  while (start < size) {
    qsizetype end = all.indexOf(u'\n', start);
    if (end < 0) end = size;
    QStringView line = all.mid(start, end - start);
    if (line.endsWith(u'\r')) line.chop(1);
    start = end + 1;

    const QStringView trimmed = line.trimmed();
    if (trimmed.size() >= 2 && trimmed.front() == u'[' && trimmed.back() == u']') {
      Section section;
      section.name = trimmed.mid(1, trimmed.size() - 2).trimmed().toString();
      sections_.push_back(std::move(section));
      continue;
    }
    // Fetched anew for each line, because adding a section can move the vector's elements.
    Section& current = sections_.back();
    const qsizetype eq = line.indexOf(u'=');
    const bool comment = trimmed.startsWith(u';') || trimmed.startsWith(u'#');
    // Split at the first '=': "a = b=c" gives key "a" and value " b=c", with the leading blank
    // kept. A line without a key, such as "=x", is stored as plain text and only written back.
    const QStringView key = eq > 0 ? line.left(eq).trimmed() : QStringView();
    if (!comment && !key.isEmpty())
      current.lines.push_back(Line{key.toString(), line.mid(eq + 1).toString()});
    else
      current.lines.push_back(Line{QString(), line.toString()});
  }
  reindexSections();
  for (auto& section : sections_) reindex(section);
}

// Stores line positions, so it must run again after lines are inserted or erased. Lines without a
// key are left out, and of equal keys the first is found.
void IniFile::reindex(Section& section) {
  section.index.clear();
  section.index.reserve(section.lines.size());
  for (int i = 0; i < static_cast<int>(section.lines.size()); ++i)
    if (!section.lines[i].key.isEmpty()) section.index.insertFirst(section.lines[i].key, i);
}

void IniFile::reindexSections() {
  sectionIndex_.clear();
  // Starts at 1, so the lines before the first header cannot be reached by name.
  for (int i = 1; i < static_cast<int>(sections_.size()); ++i)
    sectionIndex_.insertFirst(sections_[i].name, i);
}

// The layout is normalised: CR LF after every line, the last included, and no blanks around keys
// or section names.
QByteArray IniFile::toBytes() const {
  QString out;
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    if (s > 0) out += '[' + sections_[s].name + "]\r\n";
    for (const Line& line : sections_[s].lines) {
      if (line.key.isEmpty())
        out += line.text + "\r\n";
      else
        out += line.key + '=' + line.text + "\r\n";
    }
  }
  return out.toLatin1();
}

bool IniFile::save() const { return saveAs(path_); }

bool IniFile::saveAs(const QString& path) const {
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed save
  // leaves the old file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = toBytes();
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

// The pointer is good only until sections are added or removed. When a name occurs twice, the
// first section is returned and the keys of the second are not searched.
const IniFile::Section* IniFile::findSection(QStringView name) const {
  const int at = sectionIndex_.find(name.trimmed());
  return at < 0 ? nullptr : &sections_[static_cast<std::size_t>(at)];
}

IniFile::Section* IniFile::findSection(QStringView name) {
  const int at = sectionIndex_.find(name.trimmed());
  return at < 0 ? nullptr : &sections_[static_cast<std::size_t>(at)];
}

const IniFile::Line* IniFile::findLine(QStringView section, QStringView key) const {
  const Section* s = findSection(section);
  if (!s) return nullptr;
  const int at = s->index.find(key.trimmed());
  return at < 0 ? nullptr : &s->lines[static_cast<std::size_t>(at)];
}

QStringList IniFile::sections() const {
  QStringList names;
  for (std::size_t s = 1; s < sections_.size(); ++s) names << sections_[s].name;
  return names;
}

bool IniFile::sectionExists(const QString& section) const {
  return findSection(section) != nullptr;
}

bool IniFile::valueExists(const QString& section, const QString& key) const {
  return findLine(section, key) != nullptr;
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& fallback) const {
  const Line* line = findLine(section, key);
  return line ? line->text : fallback;
}

int IniFile::readInteger(const QString& section, const QString& key, int fallback) const {
  const Line* line = findLine(section, key);
  if (!line) return fallback;
  bool ok = false;
  // Base 0 follows the C prefixes: "0x1F" is 31 and "010" is 8. readBool reads its number as plain
  // decimal.
  const int value = line->text.trimmed().toInt(&ok, 0);
  return ok ? value : fallback;
}

bool IniFile::readBool(const QString& section, const QString& key, bool fallback) const {
  const Line* line = findLine(section, key);
  if (!line) return fallback;
  const QString value = line->text.trimmed();
  if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
  bool ok = false;
  const int number = value.toInt(&ok);
  // Any number but 0 is true; other words, such as "yes", give the fallback.
  return ok ? number != 0 : fallback;
}

QStringList IniFile::readSection(const QString& section) const {
  QStringList keys;
  if (const Section* s = findSection(section))
    for (const Line& line : s->lines)
      if (!line.key.isEmpty()) keys << line.key;
  return keys;
}

QStringList IniFile::readSectionValues(const QString& section) const {
  QStringList values;
  if (const Section* s = findSection(section))
    for (const Line& line : s->lines)
      if (!line.key.isEmpty()) values << line.key + '=' + line.text;
  return values;
}

// Replaces the first matching entry or adds a new one, creating the section if needed. A key that
// is empty after trimming is ignored.
void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
  const QString k = key.trimmed();
  if (k.isEmpty()) return;
  Section* s = findSection(section);
  if (!s) {
    // Position 0 is reserved for the nameless section; a named one placed there would be saved
    // without its header and left out of the index.
    if (sections_.empty()) sections_.push_back(Section{});
    Section fresh;
    fresh.name = section.trimmed();
    sections_.push_back(std::move(fresh));
    reindexSections();  // the vector may have moved its sections
    s = &sections_.back();
  }
  const int at = s->index.find(k);
  if (at >= 0) {
    // The line keeps its place, so the index stays valid without a rebuild.
    s->lines[static_cast<std::size_t>(at)].text = value;
    return;
  }
  // After the section's last entry, so that blank lines and comments closing it stay last.
  int end = static_cast<int>(s->lines.size());
  // Steps back over blank lines only: with "a=1" and one blank line, the entry goes between them.
  // A comment line stops the walk, so the entry goes after it.
  while (end > 0 && s->lines[end - 1].key.isEmpty() && s->lines[end - 1].text.trimmed().isEmpty())
    --end;
  s->lines.insert(s->lines.begin() + end, Line{k, value});
  reindex(*s);
}

void IniFile::writeInteger(const QString& section, const QString& key, int value) {
  writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value) {
  writeString(section, key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void IniFile::deleteKey(const QString& section, const QString& key) {
  Section* s = findSection(section);
  if (!s) return;
  const QString k = key.trimmed();
  auto& lines = s->lines;
  for (auto it = lines.begin(); it != lines.end();) {
    // Every duplicate goes, or a later one would come to light at the next read. The test for an
    // empty key protects comments and blank lines when `key` itself is empty.
    if (!it->key.isEmpty() && it->key.compare(k, Qt::CaseInsensitive) == 0)
      it = lines.erase(it);
    else
      ++it;
  }
  reindex(*s);
}

void IniFile::eraseSection(const QString& section) {
  const QString name = section.trimmed();
  // Runs from the back so that erasing does not shift the sections still to be checked, and stops
  // at 1, which spares the nameless section. All sections of that name go, not just the one
  // lookups find.
  for (std::size_t i = sections_.size(); i-- > 1;)
    if (sections_[i].name.compare(name, Qt::CaseInsensitive) == 0)
      sections_.erase(sections_.begin() + i);
  reindexSections();
}

}  // namespace brannic
