// Pictures of the player faces and patch dialogs for review: each dialog filled in over a small
// game folder made for the purpose, grabbed to a PNG file.
#pragma once

#include <QString>

// Writes <outdir>/braxel-faces.png and <outdir>/braxel-patch.png.
void dialogs_screenshots(const QString& outdir);
