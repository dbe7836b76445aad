// An INI file kept in memory in file order: sections and keys are found without regard to case,
// values are kept verbatim (everything after the first '='), comments and other lines stay
// where they were, an edit changes its line in place and a new key goes to the end of its
// section. Files are ISO-8859-1 and are written with CR LF.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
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
  // Names compared without regard to case: an open-addressing table of views into the stored
  // names, which never change once stored (removals rebuild it). The first name of a kind wins.
  class Index {
   public:
    void clear();
    void reserve(std::size_t count);
    void insertFirst(QStringView name, int value);
    // -1 when absent.
    int find(QStringView name) const;

   private:
    struct Entry {
      std::size_t hash;
      QStringView name;
      int value;
    };
    void grow();
    std::vector<Entry> entries_;
    std::vector<int> slots_;  // entry index + 1; 0 is empty
  };

  struct Section {
    QString name;  // as written; empty for the lines before the first header
    std::vector<Line> lines;
    Index index;  // key -> first line of that key
  };

  const Section* findSection(QStringView name) const;
  Section* findSection(QStringView name);
  const Line* findLine(QStringView section, QStringView key) const;
  static void reindex(Section& section);
  void reindexSections();

  QString path_;
  std::vector<Section> sections_;  // [0] holds the lines before the first header
  Index sectionIndex_;             // name -> first section of that name
};

}  // namespace brannic
