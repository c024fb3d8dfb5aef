// quillon's windowed start: the window when the program is given no command.
#pragma once

#include <QStringList>

class QWidget;

// Opens the main window and runs until it closes; returns the exit status. Without a graphical
// display it says so, names the commands and returns 1. `started`, when given, is called with
// the window once it has been shown.
int window_main(int argc, char** argv, void (*started)(QWidget* window) = nullptr);

// Puts the files the program was started with into the window: one goes into the input box,
// several into the queue.
void window_openfiles(QWidget* window, const QStringList& files);

// The documents folder whose game folder tree the window works in: the one the player chose
// before while it still holds the tree, else the one place found, else the player's choice among
// several (remembered), else the player's documents folder (where the tree is then made).
QString window_gamedocuments();

// The runtime's fault report in the window's error box, before the program ends. A fault of a
// file or timer thread waits for the box on the window's thread, for a while: a window thread
// that never comes back must not keep the process alive.
void window_abortbox(const char* title, const char* text);
