#pragma once
// The small interfaces through which the work talks back to a window: status lines and
// messages. The window implements them; tests record them.

#include <QString>

namespace kv {

// Message-box styles, as the callers pass them.
enum MsgStyle : int { MsgPlain = 0, MsgCritical = 16, MsgInformation = 64 };

class StatusSink {
public:
    virtual ~StatusSink() = default;
    // Shows the text in the status bar, writes it to the log and lets the window repaint.
    virtual void sb_Set(const QString& message = QString()) = 0;
    // Shows the progress of a long step (percent 0..100) without logging anything;
    // a negative percent hides the progress display.
    virtual void progress(const QString& label, int percent) { (void)label; (void)percent; }
    // Lets the window process its pending events.
    virtual void processEvents() {}
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // A message box interactively; a log line in an unattended run.
    virtual void Msg_Dsp(const QString& message, int style, const QString& title) = 0;
};

}  // namespace kv
