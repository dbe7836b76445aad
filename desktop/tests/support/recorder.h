// A message sink that records instead of showing boxes, installed for one test's lifetime.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "core/message_sink.h"

namespace brannic::test {

class MessageRecorder : public MessageSink {
 public:
  MessageRecorder() { setMessageSink(this); }
  ~MessageRecorder() override { setMessageSink(nullptr); }
  void show(MessageKind kind, const QString& text) override { shown.emplace_back(kind, text); }
  bool confirm(const QString& text) override {
    questions << text;
    return confirmAnswer;
  }
  QStringList texts() const {
    QStringList out;
    for (const auto& [kind, text] : shown) out << text;
    return out;
  }
  std::vector<std::pair<MessageKind, QString>> shown;
  QStringList questions;
  bool confirmAnswer = false;
};

}  // namespace brannic::test
