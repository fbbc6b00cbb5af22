#pragma once
// What the start-up of both programs shares before and around QApplication: the platform
// (offscreen on a machine without a screen, for the runs that can do without one), Qt's own
// chatter about that platform kept off standard error, and a line for standard error.

#include <QString>

namespace kv {

// Whether a display is there to show windows on (X11 or Wayland).
bool hasDisplay();

enum class Screen {
    Display,    // windows are shown on a display (or on the platform chosen in QT_QPA_PLATFORM)
    Offscreen,  // the offscreen platform: nobody sees the windows
    Missing,    // no display, and the run asked for cannot do without one
};

// Chooses the platform before QApplication is made. A platform chosen in QT_QPA_PLATFORM stays
// (Offscreen when it is "offscreen"). Otherwise a display is used when there is one; without
// one the offscreen platform is set when the run can do without a screen, and Missing is
// returned when it cannot (nothing is set then).
Screen chooseScreen(bool canRunWithoutScreen);

// Keeps off standard error the warnings Qt gives on every start of a program that runs from a
// scheduler on the offscreen platform, and that ask nothing of anybody: that XDG_RUNTIME_DIR is
// not set (cron and systemd services set none), and that the offscreen platform does not pass
// size hints on. A scheduler mails whatever a job prints, so every good night would send mail.
// Every other message goes where it went before.
void dropPlatformNoise();
// Whether a message is one of those (exposed for tests).
bool isPlatformNoise(const QString& category, const QString& message);

// Qt's own texts in Spanish, as the rest of the programs speak: the buttons of the standard
// boxes ("Sí", "No", "Cancelar", "Aceptar"), from the toolkit's translations (qtbase_es, Debian's
// qt6-translations-l10n). Without them the toolkit's texts stay English and nothing is reported.
// Call after the application object is made; returns whether the translations were loaded.
bool installToolkitTranslations();

// "<program>: <text>" on standard error, at once (in the system's narrow encoding).
void printError(const char* program, const QString& text);

}  // namespace kv
