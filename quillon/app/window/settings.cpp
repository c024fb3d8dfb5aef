#include "quillon/app/window/settings.h"

#include <QStandardPaths>
#include <cmath>

namespace {

// A stored number outside these bounds was not written by us: the default stands instead.
double within(const QVariant& v, double lo, double hi, double fallback) {
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok && std::isfinite(d) && d >= lo && d <= hi ? d : fallback;
}

}  // namespace

// The file is named explicitly instead of by organisation: QSettings settles its folders once per
// process, and the config folder must follow XDG_CONFIG_HOME as it is when the window opens.
WindowSettings::WindowSettings() : s_(folder() + "/quillon.conf", QSettings::IniFormat) {}

QString WindowSettings::folder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quillon";
}

QByteArray WindowSettings::geometry() const {
  return s_.value("window/geometry").toByteArray();
}
void WindowSettings::setgeometry(const QByteArray& g) {
  s_.setValue("window/geometry", g);
}

QString WindowSettings::situation() const {
  return s_.value("workshop/situation", "GENERIC").toString();
}
void WindowSettings::setsituation(const QString& folder) {
  s_.setValue("workshop/situation", folder);
}

QString WindowSettings::inputfolder() const {
  return s_.value("workshop/inputfolder").toString();
}
void WindowSettings::setinputfolder(const QString& folder) {
  s_.setValue("workshop/inputfolder", folder);
}

int WindowSettings::reverb() const {
  return static_cast<int>(within(s_.value("import/reverb"), 0, 127, kDefaultReverb));
}
void WindowSettings::setreverb(int reverb) {
  s_.setValue("import/reverb", reverb);
}

bool WindowSettings::crop() const {
  return s_.value("import/crop", false).toBool();
}
void WindowSettings::setcrop(bool crop) {
  s_.setValue("import/crop", crop);
}

bool WindowSettings::loudness() const {
  return s_.value("import/loudness", true).toBool();
}
void WindowSettings::setloudness(bool on) {
  s_.setValue("import/loudness", on);
}

double WindowSettings::lufs() const {
  return within(s_.value("import/lufs"), -70, -1, kDefaultLufs);
}
double WindowSettings::peakdb() const {
  return within(s_.value("import/peakdb"), -20, 0, kDefaultPeakDb);
}

QString WindowSettings::gamefolder() const {
  return s_.value("game/documents").toString();
}
void WindowSettings::setgamefolder(const QString& folder) {
  s_.setValue("game/documents", folder);
}

void WindowSettings::reset() {
  s_.clear();
  s_.sync();
}
