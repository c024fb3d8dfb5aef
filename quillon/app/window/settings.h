// What the window remembers between runs, in the user's config folder
// ($XDG_CONFIG_HOME/quillon/quillon.conf): every value has the default a new player starts with.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

class WindowSettings {
 public:
  WindowSettings();

  // The folder the settings and the loudness cache live in.
  static QString folder();

  // The reverb a new player starts with: the amount the help recommends for an arena.
  static constexpr int kDefaultReverb = 64;
  static constexpr double kDefaultLufs = -16.0;
  static constexpr double kDefaultPeakDb = -1.0;

  QByteArray geometry() const;
  void setgeometry(const QByteArray& g);
  // The folder name of the last situation ("GENERIC" at first).
  QString situation() const;
  void setsituation(const QString& folder);
  QString inputfolder() const;
  void setinputfolder(const QString& folder);
  int reverb() const;
  void setreverb(int reverb);
  bool crop() const;
  void setcrop(bool crop);
  bool loudness() const;
  void setloudness(bool on);
  double lufs() const;
  double peakdb() const;
  // The documents folder holding the game's folder tree the player chose ("" until chosen).
  QString gamefolder() const;
  void setgamefolder(const QString& folder);

  // Forgets everything: the next read gives the defaults.
  void reset();
  void sync() { s_.sync(); }

 private:
  QSettings s_;
};
