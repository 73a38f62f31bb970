#include "remote_text_input.h"

#include <QQuickWindow>
#include <QTextBoundaryFinder>

#include <vector>

namespace app {
namespace {

std::vector<QStringView> clusters(const QString& text) {
  std::vector<QStringView> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
    out.push_back(QStringView(text).mid(start, next - start));
    start = next;
  }
  return out;
}

}  // namespace

RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current) {
  auto before = clusters(previous);
  auto after = clusters(current);
  std::size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  RemoteTextDelta delta;
  delta.backspaceCount = static_cast<int>(before.size() - same);
  for (std::size_t i = same; i < after.size(); ++i) delta.insertText += after[i];
  return delta;
}

QString remoteTextFromImeValue(const QString& text) {
  return text.startsWith(kImeAnchor) ? text.mid(1) : text;
}

std::array<RemoteKeyRecord, 2> remoteKeyTap(RemoteEditingKey key) {
  int scan = key == RemoteEditingKey::backspace ? 0x0E : 0x1C;
  int vk = key == RemoteEditingKey::backspace ? 0x08 : 0x0D;
  return {RemoteKeyRecord{true, scan, vk}, RemoteKeyRecord{false, scan, vk}};
}

bool RemoteTextInputState::changed(const QString& fieldText, bool composing) {
  const QString remote = remoteTextFromImeValue(fieldText);
  if (lastRemoteText_.isEmpty() && fieldText.isEmpty()) {
    // The anchor itself went: a Backspace on a field that looks empty.
    if (sink_.tap) sink_.tap(RemoteEditingKey::backspace);
    return true;
  }
  RemoteTextDelta delta = computeRemoteTextDelta(lastRemoteText_, remote);
  for (int i = 0; i < delta.backspaceCount; ++i) {
    if (sink_.tap) sink_.tap(RemoteEditingKey::backspace);
  }
  if (!delta.insertText.isEmpty() && sink_.text) sink_.text(delta.insertText);
  lastRemoteText_ = remote;
  // A composition stays in the field until it is committed; an emptied field stays as it is.
  if (composing || remote.isEmpty()) return false;
  return true;
}

void RemoteTextInputState::submitted() {
  if (sink_.tap) sink_.tap(RemoteEditingKey::enter);
}

RemoteTextField::RemoteTextField(QObject* parent)
    : QObject(parent),
      state_(RemoteTextInputState::Sink{
          [this](RemoteEditingKey key) {
            if (screen_) screen_->sendKeyTap(key);
          },
          [this](const QString& text) {
            if (screen_) screen_->sendText(text);
          }}) {}

void RemoteTextField::setScreen(RemoteScreenController* screen) {
  if (screen == screen_) return;
  screen_ = screen;
  emit screenChanged();
}

void RemoteTextField::setField(QQuickItem* field) {
  if (field == field_) return;
  if (field_) QObject::disconnect(field_, nullptr, this, nullptr);
  field_ = field;
  if (field_) {
    // The text with the composition in it, and the composition itself: either may move alone.
    QObject::connect(field_, SIGNAL(displayTextChanged()), this, SLOT(onTextChanged()));
    QObject::connect(field_, SIGNAL(preeditTextChanged()), this, SLOT(onTextChanged()));
    QObject::connect(field_, SIGNAL(accepted()), this, SLOT(onTextSubmitted()));
    QObject::connect(field_, &QQuickItem::windowChanged, this, &RemoteTextField::takeFocus);
    reseedImeAnchor();
    takeFocus();
  }
  emit fieldChanged();
}

void RemoteTextField::takeFocus() {
  // The screen has no other receiver of the window's keys: the field takes the page's focus, so
  // an input method has somewhere to write.
  if (field_ && field_->window()) field_->forceActiveFocus();
}

void RemoteTextField::onTextChanged() {
  // One input-method event moves the text and the composition one after the other: the field is
  // read once it has taken the whole event.
  if (suppressTextChange_ || !field_ || changePending_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(this, &RemoteTextField::readField, Qt::QueuedConnection);
}

void RemoteTextField::readField() {
  changePending_ = false;
  if (!field_) return;
  const QString text = field_->property("displayText").toString();
  const bool composing = !field_->property("preeditText").toString().isEmpty();
  if (state_.changed(text, composing)) reseedImeAnchor();
}

void RemoteTextField::onTextSubmitted() {
  if (changePending_) readField();  // what was typed before the done key goes first
  state_.submitted();
  reseedImeAnchor();
  if (field_) field_->forceActiveFocus();
}

void RemoteTextField::reseedImeAnchor() {
  if (!field_) return;
  suppressTextChange_ = true;
  field_->setProperty("text", kImeAnchor);
  field_->setProperty("cursorPosition", 1);
  suppressTextChange_ = false;
  state_.reseeded();
}

}  // namespace app
