/*
 * Shows an error in a modal box whose nested event loop holds the caller until the box is closed;
 * meanwhile Update can replace the text through the pointer that Present keeps for that time.
 */
#include "app/window/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

void MessageBoxPresenter::Present(const QString& caption, const QString& text) {
  // The active window becomes the box's parent and may delete it during exec; the QPointer is then
  // null and the delete does nothing.
  QPointer<QMessageBox> box = MakeBox(caption, text).release();
  box->setParent(QApplication::activeWindow(), box->windowFlags());
  open_ = box;
  box->exec();
  open_ = nullptr;
  delete box.data();
}

void MessageBoxPresenter::Update(const QString& text) {
  if (open_) open_->setText(text);
}

std::unique_ptr<QMessageBox> MessageBoxPresenter::MakeBox(const QString& caption,
                                                          const QString& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, caption, text, QMessageBox::Ok);
  // A client's text is never markup.
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  return box;
}

std::unique_ptr<platform::IErrorPresenter> MakeDefaultPresenter() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
    return nullptr;
  return std::make_unique<MessageBoxPresenter>();
}
