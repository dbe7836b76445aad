#include "core/ini_file.h"

#include <QFile>
#include <QSaveFile>

namespace brannic {

IniFile::IniFile(const QString& path) { load(path); }

bool IniFile::load(const QString& path) {
  path_ = path;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    loadFromBytes(QByteArray());
    return false;
  }
  loadFromBytes(file.readAll());
  return true;
}

void IniFile::loadFromBytes(const QByteArray& bytes) {
  sections_.clear();
  sectionIndex_.clear();
  sections_.push_back(Section{});
  const QString text = QString::fromLatin1(bytes);
  qsizetype start = 0;
  const qsizetype size = text.size();
  while (start < size) {
    qsizetype end = text.indexOf('\n', start);
    if (end < 0) end = size;
    QString line = text.mid(start, end - start);
    if (line.endsWith('\r')) line.chop(1);
    start = end + 1;

    const QString trimmed = line.trimmed();
    if (trimmed.startsWith('[') && trimmed.endsWith(']') && trimmed.size() >= 2) {
      Section section;
      section.name = trimmed.mid(1, trimmed.size() - 2).trimmed();
      sections_.push_back(std::move(section));
      sectionIndex_.insert(fold(sections_.back().name), static_cast<int>(sections_.size() - 1));
      continue;
    }
    Section& current = sections_.back();
    const qsizetype eq = line.indexOf('=');
    const bool comment = trimmed.startsWith(';') || trimmed.startsWith('#');
    if (eq > 0 && !comment && !line.left(eq).trimmed().isEmpty()) {
      Line entry{line.left(eq).trimmed(), line.mid(eq + 1)};
      current.index.insert(fold(entry.key), static_cast<int>(current.lines.size()));
      current.lines.push_back(std::move(entry));
    } else {
      current.lines.push_back(Line{QString(), line});
    }
  }
  // Keep the first section of a repeated name for lookups (insert above kept the last).
  sectionIndex_.clear();
  for (int i = static_cast<int>(sections_.size()) - 1; i >= 1; --i)
    sectionIndex_.insert(fold(sections_[i].name), i);
  for (auto& section : sections_) reindex(section);
}

void IniFile::reindex(Section& section) {
  section.index.clear();
  for (int i = static_cast<int>(section.lines.size()) - 1; i >= 0; --i)
    if (!section.lines[i].key.isEmpty()) section.index.insert(fold(section.lines[i].key), i);
}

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
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = toBytes();
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

const IniFile::Section* IniFile::findSection(const QString& name) const {
  const auto it = sectionIndex_.constFind(fold(name.trimmed()));
  return it == sectionIndex_.constEnd() ? nullptr : &sections_[it.value()];
}

IniFile::Section* IniFile::findSection(const QString& name) {
  const auto it = sectionIndex_.constFind(fold(name.trimmed()));
  return it == sectionIndex_.constEnd() ? nullptr : &sections_[it.value()];
}

const IniFile::Line* IniFile::findLine(const QString& section, const QString& key) const {
  const Section* s = findSection(section);
  if (!s) return nullptr;
  const auto it = s->index.constFind(fold(key.trimmed()));
  return it == s->index.constEnd() ? nullptr : &s->lines[it.value()];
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

void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
  const QString k = key.trimmed();
  if (k.isEmpty()) return;
  Section* s = findSection(section);
  if (!s) {
    if (sections_.empty()) sections_.push_back(Section{});
    Section fresh;
    fresh.name = section.trimmed();
    sections_.push_back(std::move(fresh));
    sectionIndex_.insert(fold(sections_.back().name), static_cast<int>(sections_.size() - 1));
    s = &sections_.back();
  }
  const auto it = s->index.constFind(fold(k));
  if (it != s->index.constEnd()) {
    s->lines[it.value()].text = value;
    return;
  }
  // After the section's last entry, so that blank lines and comments closing it stay last.
  int at = static_cast<int>(s->lines.size());
  while (at > 0 && s->lines[at - 1].key.isEmpty() && s->lines[at - 1].text.trimmed().isEmpty())
    --at;
  s->lines.insert(s->lines.begin() + at, Line{k, value});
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
  const QString k = fold(key.trimmed());
  auto& lines = s->lines;
  for (auto it = lines.begin(); it != lines.end();) {
    if (!it->key.isEmpty() && fold(it->key) == k)
      it = lines.erase(it);
    else
      ++it;
  }
  reindex(*s);
}

void IniFile::eraseSection(const QString& section) {
  const QString name = fold(section.trimmed());
  for (std::size_t i = sections_.size(); i-- > 1;)
    if (fold(sections_[i].name) == name) sections_.erase(sections_.begin() + i);
  sectionIndex_.clear();
  for (int i = static_cast<int>(sections_.size()) - 1; i >= 1; --i)
    sectionIndex_.insert(fold(sections_[i].name), i);
}

}  // namespace brannic
