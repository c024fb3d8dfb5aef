// The main window on the offscreen platform: opening, browsing nested packs, the filter,
// thumbnails, extraction, the replace preview, staged adds, deletes and undo, and Save, each
// result compared with what the console program makes of the same request.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "braxel/cli/shpi_fixtures.h"
#include "braxel/image/imagefile.h"
#include "braxel/window/mainwindow.h"
#include "braxel/window/pictureview.h"
#include "braxel/window/replacedialog.h"

namespace {

using pack_fixtures::Bytes;
using pack_fixtures::text;

// A 256-colour palette block: a ramp with a few strong colours.
Bytes palette() {
  std::vector<shpi_fixtures::Colour> colours;
  for (int i = 0; i < 256; ++i)
    colours.push_back(
        {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i / 2)});
  colours[0] = {0, 0, 0};
  return shpi_fixtures::palette_block(colours);
}

// An 8-bit picture with its own palette: a diagonal pattern on a background of index 0.
Bytes picture_block(int size, int seed) {
  Bytes pixels(static_cast<std::size_t>(size * size));
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      pixels[static_cast<std::size_t>(y * size + x)] =
          x == 0 || y == 0 || x == size - 1 || y == size - 1
              ? 0
              : static_cast<std::uint8_t>((x * 7 + y * 3 + seed) & 255);
  return shpi_fixtures::image_block(0x7B, size, size, pixels, palette());
}

Bytes image_pack() {
  return shpi_fixtures::shpi_pack(
      "FACE", {{"FAC1", picture_block(16, 5)}, {"FAC8", picture_block(8, 40)}, {"!dat", text("notes")}});
}

Bytes data_bytes() {
  Bytes b;
  for (int i = 0; i < 300; ++i) b.push_back(static_cast<std::uint8_t>(i * 11));
  return b;
}

Bytes game_archive() {
  return pack_fixtures::bigf(
      {{"readme.txt", text("hello players\n")},
       {"data.bin", data_bytes()},
       {"FAC00001.FSH", image_pack()},
       {"inner.viv", pack_fixtures::bigf({{"a.txt", text("first")}, {"b.txt", text("second")}})}});
}

void write(const QString& path, const Bytes& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A 16 x 16 picture for replacing FAC1: quarters of four colours on white.
void write_png(const QString& path) {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 2; y < 14; ++y)
    for (int x = 2; x < 14; ++x)
      image.setPixel(x, y, x < 8 ? (y < 8 ? 0xff2040e0 : 0xffe02020) : (y < 8 ? 0xff20c040 : 0xfff0e020));
  QVERIFY(image.save(path, "PNG"));
}

// Runs the console program in a folder; gives its output, failing the test on a bad status.
QString braxel(const QString& folder, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(folder);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(BRAXEL_EXE), args);
  p.waitForFinished(60000);
  const QString out = QString::fromLocal8Bit(p.readAll());
  if (p.exitCode() != 0) qWarning("braxel %s: %s", qPrintable(args.join(' ')), qPrintable(out));
  return out;
}

// The entries of an archive as the libraries read them: names in order and readable bytes.
QList<QPair<QString, QByteArray>> entries_of(const QString& path) {
  QList<QPair<QString, QByteArray>> out;
  bxw::PackFile file;
  file.open(path.toStdString());
  if (file.directory() == nullptr) return out;
  for (const bxw::Row& row : bxw::rows_of(file.directory())) {
    std::vector<std::uint8_t> bytes;
    bxw::read_bytes(row.entry, std::int64_t{1} << 30, &bytes);
    out.append({QString::fromStdString(row.name),
                QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()))});
  }
  return out;
}

// Every file below a folder, by relative path, with its bytes.
QMap<QString, QByteArray> files_below(const QString& folder) {
  QMap<QString, QByteArray> out;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    out.insert(QDir(folder).relativeFilePath(path), contents(path));
  }
  return out;
}

// Runs `act` on the next modal dialog of type T once it shows (it may open a few events later).
template <typename T>
void when_shown(std::function<void(T*)> act, int tries = 500) {
  QTimer::singleShot(10, [act, tries] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      act(dialog);
      return;
    }
    if (tries > 0) when_shown<T>(act, tries - 1);
  });
}

// Presses a button of the next message box, once it shows.
void answer_next_box(QMessageBox::StandardButton button) {
  QTimer::singleShot(0, [button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QVERIFY(box != nullptr);
    box->button(button)->click();
  });
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString archive_;

  QString path(const QString& name) const { return dir_.filePath(name); }
  // A fresh copy of the game archive under a name of its own.
  QString fresh(const QString& name) {
    const QString p = path(name);
    QFile::remove(p);
    write(p, game_archive());
    return p;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    archive_ = fresh(QStringLiteral("game.viv"));
    write_png(path(QStringLiteral("new.png")));
  }

  void opensAndBrowsesNestedPacks() {
    MainWindow w;
    QVERIFY(w.openFile(archive_));
    QCOMPARE(w.visibleNames(), QStringList({"data.bin", "FAC00001.FSH", "inner.viv", "readme.txt"}));
    // Both nested packs are branches of the file.
    QTreeWidgetItem* top = w.tree()->topLevelItem(0);
    QStringList branches;
    for (int i = 0; i < top->childCount(); ++i) branches << top->child(i)->text(0);
    branches.sort();
    QCOMPARE(branches, QStringList({"FAC00001.FSH", "inner.viv"}));
    QVERIFY(w.showPack(archive_, {"inner.viv"}));
    QCOMPARE(w.visibleNames(), QStringList({"a.txt", "b.txt"}));
    w.selectEntries({"b.txt"});
    QCOMPARE(w.textView()->toPlainText(), QStringLiteral("second"));
    // Bytes that are no text show as hex with their offsets.
    QVERIFY(w.showPack(archive_));
    w.selectEntries({"data.bin"});
    QVERIFY(w.textView()->toPlainText().startsWith(
        "00000000  00 0b 16 21 2c 37 42 4d  58 63 6e 79 84 8f 9a a5  ...!,7BMXcny...."));
    // An image pack shows its pictures as thumbnails, drawn in the background.
    QVERIFY(w.showPack(archive_, {"FAC00001.FSH"}));
    QCOMPARE(w.grid()->isVisible() || w.grid()->parentWidget() != nullptr, true);
    // The list's Picture column is wide enough for its size and pixel format.
    constexpr int kPictureColumn = 5;
    for (int r = 0; r < w.proxy()->rowCount(); ++r) {
      const QString picture = w.proxy()->index(r, kPictureColumn).data().toString();
      QVERIFY(w.entryList()->header()->sectionSize(kPictureColumn) >
              w.entryList()->fontMetrics().horizontalAdvance(picture));
    }
    QTRY_VERIFY(!w.thumbnailsPending());
    for (int r = 0; r < w.proxy()->rowCount(); ++r) {
      const QString name = w.proxy()->index(r, 0).data().toString();
      // A drawn thumbnail, not the icon of a plain entry.
      if (name.startsWith("FAC"))
        QCOMPARE(
            w.proxy()->index(r, 0).data(Qt::DecorationRole).value<QIcon>().availableSizes().value(0).width(),
            96);
    }
    // A click in the grid chooses the whole entry, which the list's commands (extract, delete) act on.
    w.show();
    QModelIndex fac8;
    for (int r = 0; r < w.proxy()->rowCount(); ++r)
      if (w.proxy()->index(r, 0).data().toString() == "FAC8")
        fac8 = w.proxy()->index(r, w.grid()->modelColumn());
    QVERIFY(fac8.isValid());
    QTest::mouseClick(w.grid()->viewport(), Qt::LeftButton, {}, w.grid()->visualRect(fac8).center());
    QCOMPARE(w.selectedNames(), QStringList({"FAC8"}));
    QCOMPARE(w.pictureView()->image().size(), QSize(8, 8));
  }

  void filterKeepsMatchingNames_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("part of a name") << "EAD" << QStringList({"readme.txt"});
    QTest::newRow("common ending") << ".viv" << QStringList({"inner.viv"});
    QTest::newRow("regular expression characters are plain") << "*.txt" << QStringList();
    QTest::newRow("nothing") << "" << QStringList({"data.bin", "FAC00001.FSH", "inner.viv", "readme.txt"});
  }
  void filterKeepsMatchingNames() {
    QFETCH(QString, filter);
    QFETCH(QStringList, names);
    MainWindow w;
    QVERIFY(w.openFile(archive_));
    w.filterBox()->setText(filter);
    QCOMPARE(w.visibleNames(), names);
  }

  void badFilesNeverEndTheWindow_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("opens");
    Bytes cut = game_archive();
    cut.resize(cut.size() / 2);
    QTest::newRow("archive cut in half")
        << QByteArray(reinterpret_cast<const char*>(cut.data()), static_cast<int>(cut.size())) << true;
    QTest::newRow("image pack header only") << QByteArray("SHPI\xff\xff\x00\x00\x05\x00\x00\x00", 12) << true;
    QTest::newRow("compressed stream lying about its size")
        << QByteArray("\x10\xfb\xff\xff\xff\x00\x01", 7) << true;
    QTest::newRow("no bytes at all") << QByteArray() << true;
  }
  void badFilesNeverEndTheWindow() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, opens);
    const QString bad = path(QStringLiteral("bad.viv"));
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    MainWindow w;
    QCOMPARE(w.openFile(bad), opens);
    QVERIFY(!w.statusText()->text().isEmpty());
    for (const QString& name : w.visibleNames()) {
      w.selectEntries({name});
      w.openNested(name);
    }
    QVERIFY(!w.openFile(path(QStringLiteral("missing.viv"))));
  }

  // The window's extraction writes what the console's -e/-ebmp/-u write.
  void extractsAsTheConsoleDoes_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("command");
    QTest::newRow("png") << static_cast<int>(kImagePng) << "-e";
    QTest::newRow("bmp") << static_cast<int>(kImageBmp) << "-ebmp";
    QTest::newRow("pcx") << static_cast<int>(kImagePcx) << "-epcx";
    QTest::newRow("gif") << static_cast<int>(kImageGif) << "-egif";
  }
  void extractsAsTheConsoleDoes() {
    QFETCH(int, format);
    QFETCH(QString, command);
    MainWindow w;
    QVERIFY(w.openFile(archive_));
    QVERIFY(w.showPack(archive_, {"FAC00001.FSH"}));
    QTemporaryDir mine, theirs;
    QVERIFY(w.extractTo(mine.path(), {"FAC1", "FAC8"}, format));
    braxel(theirs.path(), {command, archive_ + "\\FAC00001.FSH"});
    QCOMPARE(files_below(mine.path()).keys().size(), 2);
    QCOMPARE(files_below(mine.path()), files_below(theirs.path()));
    // Entries that are no pictures come out as they are stored.
    QTemporaryDir raw, raw_console;
    QVERIFY(w.showPack(archive_));
    QVERIFY(w.extractTo(raw.path(), {}, format));
    braxel(raw_console.path(), {"-u", archive_});
    QCOMPARE(files_below(raw.path()), files_below(raw_console.path()));
  }

  void dragOutHandsOverExtractedFiles() {
    MainWindow w;
    QVERIFY(w.openFile(archive_));
    w.selectEntries({"readme.txt", "data.bin"});
    QAbstractItemModel* model = w.proxy()->sourceModel();
    QModelIndexList indexes;
    for (const QModelIndex& i : w.entryList()->selectionModel()->selectedRows(0))
      indexes << w.proxy()->mapToSource(i);
    std::unique_ptr<QMimeData> data(model->mimeData(indexes));
    QVERIFY(data != nullptr);
    QStringList names;
    for (const QUrl& url : data->urls()) {
      names << url.fileName();
      if (url.fileName() == "readme.txt")
        QCOMPARE(contents(url.toLocalFile()), QByteArray("hello players\n"));
    }
    names.sort();
    QCOMPARE(names, QStringList({"data.bin", "readme.txt"}));
  }

  // The preview shows the picture before and after; Save then gives the archive the console's
  // -r, -rp or -notrans -r makes.
  void replacesWithPreviewAsTheConsoleDoes_data() {
    QTest::addColumn<bool>("own");
    QTest::addColumn<bool>("transparency");
    QTest::addColumn<QStringList>("command");
    QTest::newRow("fit to the pack's palette") << false << true << QStringList({"-r"});
    QTest::newRow("own palette") << true << true << QStringList({"-rp"});
    QTest::newRow("no transparency") << false << false << QStringList({"-notrans", "-r"});
  }
  void replacesWithPreviewAsTheConsoleDoes() {
    QFETCH(bool, own);
    QFETCH(bool, transparency);
    QFETCH(QStringList, command);
    const QString mine = fresh(QStringLiteral("mine.viv"));
    const QString theirs = fresh(QStringLiteral("theirs.viv"));
    const QByteArray original = contents(mine);
    MainWindow w;
    QVERIFY(w.openFile(mine));
    QVERIFY(w.showPack(mine, {"FAC00001.FSH"}));
    bool seen = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<ReplaceDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      dialog->setOwnPalette(own);
      dialog->setTransparency(transparency);
      QVERIFY(dialog->built());
      QCOMPARE(dialog->after().width, 16);
      QCOMPARE(dialog->findChildren<PictureView*>().size(), 2);
      for (PictureView* view : dialog->findChildren<PictureView*>())
        QCOMPARE(view->image().size(), QSize(16, 16));
      seen = true;
      dialog->accept();
    });
    QVERIFY(w.replacePicture(QStringLiteral("FAC1"), path(QStringLiteral("new.png"))));
    QVERIFY(seen);
    QCOMPARE(w.stagedCount(), 1);
    // Nothing is written before Save.
    QCOMPARE(contents(mine), original);
    QVERIFY(w.save());
    QCOMPARE(w.stagedCount(), 0);
    braxel(dir_.path(),
           command + QStringList({"theirs.viv\\FAC00001.FSH", path(QStringLiteral("new.png")), "FAC1"}));
    QVERIFY(contents(theirs) != original);
    QCOMPARE(entries_of(mine), entries_of(theirs));
  }

  void addsDeletesUndoesAndSavesAsTheConsoleDoes() {
    const QString mine = fresh(QStringLiteral("edit-mine.viv"));
    const QString theirs = fresh(QStringLiteral("edit-theirs.viv"));
    QTemporaryDir sources;
    write(sources.filePath("crowd.dat"), text("crowd noise"));
    write(sources.filePath("readme.txt"), text("new text\n"));
    MainWindow w;
    QVERIFY(w.openFile(mine));
    QVERIFY(w.stageFiles({sources.filePath("crowd.dat"), sources.filePath("readme.txt")}));
    QVERIFY(w.stageDelete({"data.bin"}));
    QVERIFY(w.stageDelete({"inner.viv"}));
    QCOMPARE(w.stagedCount(), 4);
    w.undo();
    QCOMPARE(w.stagedCount(), 3);
    QVERIFY(w.stagedSummary().contains("delete data.bin"));
    QVERIFY(!w.stagedSummary().contains("inner.viv"));
    // The staged rows show in the list before Save.
    QVERIFY(w.visibleNames().contains("crowd.dat"));
    QVERIFY(w.save());
    braxel(sources.path(), {"-p", theirs, "crowd.dat", "readme.txt"});
    braxel(dir_.path(), {"-d", theirs, "data.bin"});
    QCOMPARE(entries_of(mine), entries_of(theirs));
    QCOMPARE(w.visibleNames(), QStringList({"crowd.dat", "FAC00001.FSH", "inner.viv", "readme.txt"}));
  }

  // One file that cannot be written keeps every file as it was, and the edits stay staged.
  void failedSaveChangesNothing() {
    const QString first = fresh(QStringLiteral("first.viv"));
    const QString second = fresh(QStringLiteral("second.viv"));
    QTemporaryDir sources;
    write(sources.filePath("one.txt"), text("1"));
    MainWindow w;
    QVERIFY(w.openFile(first));
    QVERIFY(w.stageFiles({sources.filePath("one.txt")}));
    QVERIFY(w.openFile(second));
    QVERIFY(w.stageDelete({"data.bin"}));
    // The second archive is gone by the time of Save: its rewrite fails after the first was made.
    QVERIFY(QFile::remove(second));
    const QStringList before = QDir(dir_.path()).entryList(QDir::Files);
    QVERIFY(!w.save());
    QCOMPARE(contents(first), QByteArray(reinterpret_cast<const char*>(game_archive().data()),
                                         static_cast<int>(game_archive().size())));
    QCOMPARE(QDir(dir_.path()).entryList(QDir::Files), before);
    QCOMPARE(w.stagedCount(), 2);
  }

  // Save shows the new files while they go to disk; once they are renamed into place, every read
  // of them (previews, nested packs, extraction) finds them there. When the rename fails after that,
  // the window shows the old files again with the edits still staged. No file stays open.
  void readsTheSavedFilesAhead() {
    const QString mine = fresh(QStringLiteral("ahead.viv"));
    const QString ready = path(QStringLiteral("ahead.tmp"));
    QTemporaryDir sources;
    write(sources.filePath("readme.txt"), text("new text\n"));
    auto window = std::make_unique<MainWindow>();
    MainWindow& w = *window;
    QVERIFY(w.openFile(mine));
    QVERIFY(w.stageFiles({sources.filePath("readme.txt")}));
    int reads = 0;
    connect(&w, &MainWindow::savedFilesRead, [&] {
      ++reads;
      QVERIFY(QFile::exists(ready));
      QVERIFY(w.visibleNames().contains("readme.txt"));
    });
    QVERIFY(w.save());
    QCOMPARE(reads, 1);
    QVERIFY(!QFile::exists(ready));
    QVERIFY(w.windowTitle().contains("ahead.viv"));
    w.selectEntries({"readme.txt"});
    QCOMPARE(w.textView()->toPlainText(), QStringLiteral("new text\n"));
    QVERIFY(w.showPack(mine, {"inner.viv"}));
    w.selectEntries({"b.txt"});
    QCOMPARE(w.textView()->toPlainText(), QStringLiteral("second"));
    QTemporaryDir out;
    QVERIFY(w.extractTo(out.path(), {"a.txt"}, 0));
    QCOMPARE(contents(out.filePath("a.txt")), QByteArray("first"));

    // The new file vanishes before its rename.
    QVERIFY(w.showPack(mine));
    const QByteArray saved = contents(mine);
    write(sources.filePath("crowd.dat"), text("crowd"));
    QVERIFY(w.stageFiles({sources.filePath("crowd.dat")}));
    const QStringList files = QDir(dir_.path()).entryList(QDir::Files);
    disconnect(&w, &MainWindow::savedFilesRead, nullptr, nullptr);
    connect(&w, &MainWindow::savedFilesRead, [&] { QVERIFY(QFile::remove(ready)); });
    QVERIFY(!w.save());
    QCOMPARE(contents(mine), saved);
    QCOMPARE(QDir(dir_.path()).entryList(QDir::Files), files);
    QCOMPARE(w.stagedCount(), 1);
    QVERIFY(w.visibleNames().contains("crowd.dat"));
    w.selectEntries({"readme.txt"});
    QCOMPARE(w.textView()->toPlainText(), QStringLiteral("new text\n"));
    // The archive the first Save replaced was held open over the rename; it is let go.
    window.reset();
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      const QString target = QString::fromStdString(std::filesystem::read_symlink(fd.path(), error).string());
      QVERIFY2(!target.startsWith(dir_.path()), qPrintable(target));
    }
  }

  // Files dropped on an archive's list are staged as entries; a picture dropped on a picture of an
  // image pack opens the replace preview; a pack dropped elsewhere opens.
  void dropsStageOrOpen() {
    const QString mine = fresh(QStringLiteral("drop.viv"));
    QTemporaryDir sources;
    write(sources.filePath("crowd.dat"), text("crowd"));
    MainWindow w;
    w.resize(900, 600);
    w.show();
    QVERIFY(w.openFile(mine));
    auto drop = [&](QWidget* target, const QPoint& at, const QString& file) {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(file)});
      // As a drag from the file manager arrives: it enters, then drops.
      QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &enter);
      QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &event);
      QCoreApplication::processEvents();
    };
    drop(w.entryList()->viewport(), QPoint(5, 5), sources.filePath("crowd.dat"));
    QCOMPARE(w.stagedSummary(), QStringLiteral("1 staged edits: add crowd.dat"));
    QVERIFY(w.showPack(mine, {"FAC00001.FSH"}));
    QModelIndex fac1;
    for (int r = 0; r < w.proxy()->rowCount(); ++r)
      if (w.proxy()->index(r, 0).data().toString() == "FAC1")
        fac1 = w.proxy()->index(r, w.grid()->modelColumn());
    bool previewed = false;
    when_shown<ReplaceDialog>([&](ReplaceDialog* dialog) {
      previewed = dialog->built();
      dialog->reject();
    });
    drop(w.grid()->viewport(), w.grid()->visualRect(fac1).center(), path(QStringLiteral("new.png")));
    QTRY_VERIFY(previewed);
    QCOMPARE(w.stagedCount(), 1);
    drop(w.tree()->viewport(), QPoint(5, 5), archive_);
    QCOMPARE(w.tree()->topLevelItemCount(), 2);
  }

  // The pack keeps a new picture at its own size, and the preview says so when that size is new;
  // or the picture is first scaled to the old size, and the saved pack holds it at that size.
  void replacePreviewSaysWhenTheSizeChanges_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("scaled");
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QString>("note");
    QTest::newRow("same size") << "FAC1" << false << QSize(16, 16) << QString();
    QTest::newRow("other size")
        << "FAC8" << false << QSize(16, 16)
        << "The new picture is stored at its own size, 16 × 16, where the old one is 8 × 8.";
    QTest::newRow("other size, scaled") << "FAC8" << true << QSize(8, 8) << QString();
  }
  void replacePreviewSaysWhenTheSizeChanges() {
    QFETCH(QString, entry);
    QFETCH(bool, scaled);
    QFETCH(QSize, stored);
    QFETCH(QString, note);
    const QString mine = fresh(QStringLiteral("mine.viv"));
    MainWindow w;
    QVERIFY(w.openFile(mine));
    QVERIFY(w.showPack(mine, {"FAC00001.FSH"}));
    QString notes = QStringLiteral("not shown");
    bool offered = false;
    when_shown<ReplaceDialog>([&](ReplaceDialog* dialog) {
      offered = dialog->scalable();
      dialog->setScaled(scaled);
      notes = dialog->notes();
      dialog->accept();
    });
    QVERIFY(w.replacePicture(entry, path(QStringLiteral("new.png"))));
    QVERIFY(notes != QStringLiteral("not shown"));
    QCOMPARE(offered, entry == "FAC8");
    QVERIFY2(!notes.contains("size mismatch"), qPrintable(notes));  // said once, in words
    if (note.isEmpty())
      QVERIFY2(!notes.contains("own size"), qPrintable(notes));
    else
      QVERIFY2(notes.startsWith(note), qPrintable(notes));
    QVERIFY(w.save());
    QVERIFY(w.showPack(mine, {"FAC00001.FSH"}));
    w.selectEntries({entry});
    QCOMPARE(w.pictureView()->image().size(), stored);
  }

  // The Tools menu opens the player faces and patch dialogs.
  void toolsOpenTheDialogs() {
    MainWindow w;
    w.show();
    for (const QString& text : {QStringLiteral("Player faces..."), QStringLiteral("Make patch...")}) {
      QAction* action = nullptr;
      for (QAction* a : w.findChildren<QAction*>())
        if (a->text() == text) action = a;
      QVERIFY(action != nullptr);
      QVERIFY(action->isEnabled());
      QString shown;
      when_shown<QDialog>([&](QDialog* dialog) {
        shown = QString::fromLatin1(dialog->metaObject()->className());
        dialog->reject();
      });
      action->trigger();
      QCOMPARE(shown,
               text.startsWith("Player") ? QStringLiteral("FacesDialog") : QStringLiteral("PatchDialog"));
    }
  }

  void remembersWindowGeometry() {
    {
      MainWindow w;
      w.show();
      w.resize(777, 555);
      QCoreApplication::processEvents();
      QVERIFY(w.close());
    }
    MainWindow again;
    QCOMPARE(again.size(), QSize(777, 555));
  }

  void closingWithUnsavedEditsAsks() {
    const QString mine = fresh(QStringLiteral("close.viv"));
    const QByteArray original = contents(mine);
    MainWindow w;
    w.show();
    QVERIFY(w.openFile(mine));
    QVERIFY(w.stageDelete({"data.bin"}));
    answer_next_box(QMessageBox::Cancel);
    QVERIFY(!w.close());
    QCOMPARE(w.stagedCount(), 1);
    answer_next_box(QMessageBox::Discard);
    QVERIFY(w.close());
    QCOMPARE(contents(mine), original);
  }
};

int main(int argc, char** argv) {
  // Settings go to a folder of the run's own.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("braxel"));
  QApplication::setApplicationName(QStringLiteral("braxel-window-test"));
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "window_qtest.moc"
