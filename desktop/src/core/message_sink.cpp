/*
 * Hands out the current message sink and file chooser, falling back to built-in objects that print
 * to standard error or answer as if cancelled. The installed pointers are not owned, so an
 * installed object has to stay alive until it is replaced or reset with nullptr.
 */
#include "core/message_sink.h"

#include <cstdio>

namespace brannic {
namespace {

class StderrSink : public MessageSink {
 public:
  void show(MessageKind, const QString& text) override {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
};

class NoChooser : public FileChooser {
 public:
  QString openFile(const QString&, const QString&, const QString&) override { return {}; }
  QString saveFile(const QString&, const QString&, const QString&) override { return {}; }
  // The text argument stays as the caller passed it.
  bool inputText(const QString&, const QString&, QString&) override { return false; }
};

StderrSink g_stderrSink;
NoChooser g_noChooser;
MessageSink* g_sink = nullptr;
FileChooser* g_chooser = nullptr;

}  // namespace

MessageSink& messageSink() { return g_sink ? *g_sink : g_stderrSink; }
void setMessageSink(MessageSink* sink) { g_sink = sink; }
FileChooser& fileChooser() { return g_chooser ? *g_chooser : g_noChooser; }
void setFileChooser(FileChooser* chooser) { g_chooser = chooser; }
void ShowMessage(const QString& text) { messageSink().show(MessageKind::Plain, text); }

}  // namespace brannic
