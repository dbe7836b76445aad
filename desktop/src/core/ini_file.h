// An INI file kept in memory in file order: sections and keys are found without regard to case,
// values are kept verbatim (everything after the first '='), comments and other lines stay
// where they were, an edit changes its line in place and a new key goes to the end of its
// section. Files are ISO-8859-1 and are written with CR LF.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace brannic {

class IniFile {
 public:
  IniFile() = default;
  // Reads `path` when it exists (a missing file is an empty INI file with that path).
  explicit IniFile(const QString& path);

  // False when the file cannot be read (the content is then empty).
  bool load(const QString& path);
  void loadFromBytes(const QByteArray& bytes);
  // Writes to path(). False on failure.
  bool save() const;
  bool saveAs(const QString& path) const;
  QByteArray toBytes() const;
  const QString& path() const { return path_; }

  QStringList sections() const;
  bool sectionExists(const QString& section) const;
  bool valueExists(const QString& section, const QString& key) const;
  // The first entry of that key; `fallback` when there is none.
  QString readString(const QString& section, const QString& key,
                     const QString& fallback = QString()) const;
  // The trimmed value as a decimal or "0x" hexadecimal integer, else `fallback`.
  int readInteger(const QString& section, const QString& key, int fallback) const;
  // "true"/"false" in any case, or an integer (non-zero is true); else `fallback`.
  bool readBool(const QString& section, const QString& key, bool fallback) const;
  // The keys of the section in file order.
  QStringList readSection(const QString& section) const;
  // "key=value" for every entry of the section in file order.
  QStringList readSectionValues(const QString& section) const;

  void writeString(const QString& section, const QString& key, const QString& value);
  void writeInteger(const QString& section, const QString& key, int value);
  void writeBool(const QString& section, const QString& key, bool value);
  void deleteKey(const QString& section, const QString& key);
  void eraseSection(const QString& section);

 private:
  struct Line {
    QString key;   // empty for a comment or any other line kept as it was
    QString text;  // the value, or the whole line
  };
  struct Section {
    QString name;  // as written; empty for the lines before the first header
    std::vector<Line> lines;
    QHash<QString, int> index;  // folded key -> first line
  };

  static QString fold(const QString& text) { return text.toCaseFolded(); }
  const Section* findSection(const QString& name) const;
  Section* findSection(const QString& name);
  const Line* findLine(const QString& section, const QString& key) const;
  void reindex(Section& section);

  QString path_;
  std::vector<Section> sections_;     // [0] holds the lines before the first header
  QHash<QString, int> sectionIndex_;  // folded name -> first section of that name
};

}  // namespace brannic
