// Pictures of the queue, the replace question and the game folder chooser, for review.
#pragma once

#include <QString>

// Writes quillon-queue.png, quillon-replace.png and quillon-gamefolder.png into `outdir`, with a
// line on standard output for each ("FAILED" when it could not be written).
void queue_screenshots(const QString& outdir);
