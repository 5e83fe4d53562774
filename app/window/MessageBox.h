#pragma once
// The error box the user sees, for the error display.
#include <QString>
#include <memory>

#include "platform/Application.h"

class QMessageBox;

// Application-modal box, critical icon, one OK button.
class MessageBoxPresenter : public platform::IErrorPresenter {
 public:
  void Present(const QString& caption, const QString& text) override;
  void Update(const QString& text) override;
  // The box as Present shows it.
  static std::unique_ptr<QMessageBox> MakeBox(const QString& caption, const QString& text);

 private:
  QMessageBox* open_ = nullptr;
};

// The presenter for the platform the application runs on; null where no one
// can see or close a box (offscreen, minimal).
std::unique_ptr<platform::IErrorPresenter> MakeDefaultPresenter();
