/*
 * Puts a caption button above a body widget; a click on the button flips the body's visibility. No
 * separate flag is kept, since collapsed() asks the body itself.
 */
#include "ui/categorypanel.h"

namespace brannic {

TCategoryPanel::TCategoryPanel(const QString& caption, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new QToolButton(this);
  header_->setText(caption);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setArrowType(Qt::DownArrow);
  header_->setAutoRaise(true);
  body_ = new QWidget(this);
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(header_);
  layout->addWidget(body_, 1);
  QObject::connect(header_, &QToolButton::clicked, this, [this] { setCollapsed(!collapsed()); });
}

void TCategoryPanel::setCollapsed(bool collapsed) {
  body_->setVisible(!collapsed);
  header_->setArrowType(collapsed ? Qt::RightArrow : Qt::DownArrow);
  // A folded panel keeps to its caption's height, while an open one may take spare height from the
  // layout around it.
  setSizePolicy(QSizePolicy::Preferred, collapsed ? QSizePolicy::Fixed : QSizePolicy::Expanding);
}

}  // namespace brannic
