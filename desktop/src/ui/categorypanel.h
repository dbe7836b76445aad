// A category panel: a caption bar that folds its content away and shows it again.
#pragma once

#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace brannic {

class TCategoryPanel : public QWidget {
 public:
  explicit TCategoryPanel(const QString& caption, QWidget* parent = nullptr);

  void setCaption(const QString& caption) { header_->setText(caption); }
  QString caption() const { return header_->text(); }
  void Expand() { setCollapsed(false); }
  void Collapse() { setCollapsed(true); }
  bool collapsed() const { return !body_->isVisibleTo(this); }
  // Where the content goes.
  QWidget* body() const { return body_; }
  QVBoxLayout* bodyLayout() const { return bodyLayout_; }

 private:
  void setCollapsed(bool collapsed);
  QToolButton* header_;
  QWidget* body_;
  QVBoxLayout* bodyLayout_;
};

}  // namespace brannic
