// The question asked before a new ditty would take the place of one already in its folder:
// replace it, keep both (the new one numbered), or skip the new one.
#pragma once

#include <QString>
#include <functional>

class QWidget;

enum class ReplaceChoice { Replace, KeepBoth, Skip };

// What the player is asked, for the question box or a watcher.
struct ReplaceQuestion {
  QString existingpath;   // the ditty that is there
  QString text;           // the question, naming the ditty and its situation
  QString detail;         // what each answer does
  bool offerall = false;  // "the same for the other files" can be ticked
};

// A watcher, when set, answers each question instead of the player (tests answer so). With
// `forall` non-null it may set *forall to answer the remaining files the same way.
using WINDOW_QUESTIONWATCHER = std::function<ReplaceChoice(const ReplaceQuestion& question, bool* forall)>;
void window_setquestionwatcher(WINDOW_QUESTIONWATCHER watcher);

// The question as it would be put for `existingpath` (for tests and pictures).
ReplaceQuestion replace_question(const QString& existingpath, bool offerall);

// Asks whether to replace the ditty at `existingpath`. Closing the box skips the new file: the
// answer that changes nothing.
ReplaceChoice replace_ask(QWidget* parent, const QString& existingpath);
// The same for one of several files: with `forall` non-null the box offers to answer the files
// still to come alike and tells whether the player ticked that.
ReplaceChoice replace_ask(QWidget* parent, const QString& existingpath, bool* forall);

// The question box itself, not yet shown (for pictures of it).
class QMessageBox;
QMessageBox* replace_makebox(QWidget* parent, const ReplaceQuestion& question);
