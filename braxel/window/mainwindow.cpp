// The main window of braxel-window. All file work goes through the library layer (packdoc.h);
// this file holds only views, choices and the staged edits.
#include "braxel/window/mainwindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTextBrowser>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "braxel/archive/pack.h"
#include "braxel/image/imagefile.h"
#include "braxel/window/facesdialog.h"
#include "braxel/window/patchdialog.h"
#include "braxel/window/pictureview.h"
#include "braxel/window/replacedialog.h"

namespace {

// Nested packs of a pack with at most this many entries are found when it is shown; in larger
// ones an entry becomes a branch when it is opened (double click), so that a big archive lists
// at once.
constexpr int kAutoScanEntries = 256;
// Bytes of an entry shown as text or hex.
constexpr std::int64_t kPreviewBytes = 64 * 1024;
// This is the side of the square that thumbnails are scaled into, and it is also the grid's icon
// size.
constexpr int kThumbSize = 96;

// Data roles on tree items: the PackEntry block shown when the item is chosen, its index into
// files_, and whether addBranches has already run for it.
constexpr int kBlockRole = Qt::UserRole + 1;
constexpr int kFileRole = Qt::UserRole + 2;
constexpr int kScannedRole = Qt::UserRole + 3;

// A format menu entry pairs its label with the image format code passed to extract. The first
// entry, PNG, is the fallback in restoreSettings and resetSettings.
struct FormatChoice {
  const char* label;
  int code;
};
constexpr FormatChoice kFormats[] = {
    {"&PNG", kImagePng}, {"&BMP", kImageBmp}, {"&GIF", kImageGif}, {"P&CX", kImagePcx}};

// The library's names and reasons are byte strings, read as local 8-bit text.
QString text_of(const std::string& s) {
  return QString::fromLocal8Bit(s.c_str());
}

// Each line holds 16 bytes: an 8-digit hex offset, the bytes in hex with an extra space after the
// eighth, then their printable ASCII with '.' for others. A short last line is padded with three
// spaces per missing byte, so the characters still line up; bytes "AB" give "00000000  41 42",
// padding, then "AB".
QString hex_dump(const std::vector<std::uint8_t>& bytes) {
  QString out;
  // Each byte takes about three hex characters plus one printable character, hence the reserve of
  // four per byte.
  out.reserve(static_cast<int>(bytes.size() * 4));
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    out += QStringLiteral("%1  ").arg(at, 8, 16, QLatin1Char('0'));
    QString chars;
    for (std::size_t i = 0; i < 16; ++i) {
      if (at + i < bytes.size()) {
        const std::uint8_t b = bytes[at + i];
        out += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
        chars += b >= 0x20 && b < 0x7F ? QChar(b) : QChar('.');
      } else {
        out += QStringLiteral("   ");
      }
      if (i == 7) out += ' ';
    }
    out += ' ' + chars + '\n';
  }
  return out;
}

// Text when nearly every byte is printable and none is zero.
bool looks_like_text(const std::vector<std::uint8_t>& bytes) {
  // An empty entry is not called text, so it goes to the hex dump.
  if (bytes.empty()) return false;
  std::size_t odd = 0;
  for (const std::uint8_t b : bytes) {
    if (b == 0) return false;
    if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') ++odd;
  }
  // Fewer than one byte in 50 may be a control character. For 1000 bytes, 19 such bytes still
  // count as text, since 19 * 50 = 950 < 1000; 20 give 1000, which is not less, so the bytes are
  // shown as hex.
  return odd * 50 < bytes.size();
}

// A picture that picture_image cannot turn into an image gives a null icon, and the row keeps no
// icon.
QIcon thumbnail(const bxw::Picture& picture) {
  QImage image = picture_image(picture);
  if (image.isNull()) return {};
  // Small game pictures grow without smoothing, so that their pixels stay sharp.
  const bool grow = image.width() < kThumbSize && image.height() < kThumbSize;
  // Both small and large pictures are fitted into the 96-pixel square with their aspect kept; only
  // the smoothing differs.
  image = image.scaled(kThumbSize, kThumbSize, Qt::KeepAspectRatio,
                       grow ? Qt::FastTransformation : Qt::SmoothTransformation);
  return QIcon(QPixmap::fromImage(image));
}

}  // namespace

EntryModel::EntryModel(QStringList headers, std::vector<Line> lines, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), lines_(std::move(lines)) {
  // row_of_ maps each entry pointer to its row, so setIcon finds a row without a search. Staged
  // additions have no entry and are not in it.
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].entry != nullptr) row_of_.insert(lines_[i].entry, static_cast<int>(i));
}

int EntryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

int EntryModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant EntryModel::data(const QModelIndex& index, int role) const {
  // Columns are checked against MainWindow::kColumns, the size of each line's text and sort
  // arrays.
  if (!index.isValid() || index.row() >= static_cast<int>(lines_.size()) ||
      index.column() >= MainWindow::kColumns)
    return {};
  const Line& line = lines_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return line.text[index.column()];
    case MainWindow::kSortRole:
      // The sort role gives the proxy numbers for sizes and positions, so that 9 sorts before 10,
      // which comparing display text would not do.
      return line.sort[index.column()];
    case MainWindow::kEntryRole:
      // The entry pointer travels as a quintptr and is 0 for a staged addition, which has no entry
      // in the pack.
      return QVariant::fromValue(reinterpret_cast<quintptr>(line.entry));
    // Icons go only to the name column for the list and the caption column, which is the one the
    // grid shows.
    case Qt::DecorationRole:
      return (index.column() == MainWindow::kName || index.column() == MainWindow::kCaption) &&
                     !line.icon.isNull()
                 ? QVariant(line.icon)
                 : QVariant();
    case Qt::ToolTipRole:
      return index.column() == MainWindow::kName || index.column() == MainWindow::kCaption
                 ? QVariant(line.tooltip)
                 : QVariant();
    case Qt::FontRole: {
      // Staged rows are italic, and deleted ones are also struck out.
      if (!line.staged) return {};
      QFont font;
      font.setItalic(true);
      font.setStrikeOut(line.deleted);
      return font;
    }
    default:
      return {};
  }
}

QVariant EntryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= headers_.size())
    return {};
  return headers_[section];
}

Qt::ItemFlags EntryModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  // Only rows backed by a pack entry can be dragged, since a drag extracts the entry from the
  // pack.
  if (lines_[static_cast<std::size_t>(index.row())].entry != nullptr) f |= Qt::ItemIsDragEnabled;
  return f;
}

// Fed by the thumbnail worker through the GUI thread. A staged row that already has an icon keeps
// it, so a late thumbnail of the old picture cannot replace the staged picture's new look.
void EntryModel::setIcon(PackEntry* entry, const QIcon& icon) {
  const auto it = row_of_.constFind(entry);
  if (it == row_of_.constEnd()) return;
  Line& line = lines_[static_cast<std::size_t>(*it)];
  if (!line.icon.isNull() && line.staged) return;
  line.icon = icon;
  // One notification covers the row from the name column to the caption column, for the decoration
  // role only.
  emit dataChanged(this->index(*it, MainWindow::kName), this->index(*it, MainWindow::kCaption),
                   {Qt::DecorationRole});
}

QStringList EntryModel::mimeTypes() const {
  return {QStringLiteral("text/uri-list")};
}

// The files are extracted by the drag_files callback into the work folder at drag time. Returning
// nullptr when nothing was extracted cancels the drag.
QMimeData* EntryModel::mimeData(const QModelIndexList& indexes) const {
  if (!drag_files) return nullptr;
  const QList<QUrl> urls = drag_files(indexes);
  if (urls.isEmpty()) return nullptr;
  auto* data = new QMimeData;
  data->setUrls(urls);
  return data;
}

// The order matters: the library is initialised before any pack is opened, and the menus are built
// before restoreSettings checks the format actions. updateEdits and updateActions then set the
// enabled states to match no files and no edits.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), extract_format_(kImagePng) {
  bxw::library_init();
  // The work folder holds the copies of added files, the rebuilt image packs and the dragged
  // extractions; each gets a numbered subfolder from workFile or dragFiles.
  work_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/braxel-window-XXXXXX"));
  setWindowTitle(QStringLiteral("Braxel[*]"));
  setAcceptDrops(true);
  // Looked up once: each lookup reads the icon's pictures again.
  file_icon_ = style()->standardIcon(QStyle::SP_FileIcon);
  buildLayout();
  buildMenus();
  restoreSettings();
  updateEdits();
  updateActions();
}

MainWindow::~MainWindow() {
  // Both background threads are joined before the members they touch are destroyed.
  stopThumbnails();
  if (release_.joinable()) release_.join();
}

void MainWindow::buildLayout() {
  tree_ = new QTreeWidget;
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setMinimumWidth(180);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // Clearing the current item, as reloadFiles does, passes null and is ignored; choosing the
    // block already shown does not refill the list.
    if (item == nullptr) return;
    auto* block = reinterpret_cast<PackEntry*>(item->data(0, kBlockRole).value<quintptr>());
    if (block != nullptr && block != shown_) showBlock(block, item->data(0, kFileRole).toInt());
  });

  // An empty model gives the proxy and views something to show before a file is opened; fillList
  // swaps in a new model for each block.
  model_ = new EntryModel({}, {}, this);
  proxy_ = new QSortFilterProxyModel(this);
  proxy_->setSourceModel(model_);
  proxy_->setSortRole(kSortRole);
  proxy_->setFilterCaseSensitivity(Qt::CaseInsensitive);
  // The filter matches a fixed string anywhere in the name column, ignoring case.
  proxy_->setFilterKeyColumn(kName);

  filter_ = new QLineEdit;
  filter_->setPlaceholderText(tr("Filter entries by name (Ctrl+F)"));
  filter_->setClearButtonEnabled(true);
  connect(filter_, &QLineEdit::textChanged, proxy_, &QSortFilterProxyModel::setFilterFixedString);

  list_ = new QTreeView;
  list_->setModel(proxy_);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSortingEnabled(true);
  list_->sortByColumn(kName, Qt::AscendingOrder);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The views only start drags, which extract files out of the window. Drops into them are handled
  // by eventFilter.
  list_->setDragDropMode(QAbstractItemView::DragOnly);
  list_->setAlternatingRowColors(true);

  grid_ = new QListView;
  grid_->setModel(proxy_);
  grid_->setViewMode(QListView::IconMode);
  grid_->setIconSize(QSize(kThumbSize, kThumbSize));
  grid_->setGridSize(QSize(kThumbSize + 28, kThumbSize + 48));
  grid_->setResizeMode(QListView::Adjust);
  grid_->setMovement(QListView::Static);
  grid_->setUniformItemSizes(false);
  grid_->setWordWrap(true);
  grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A picture chosen in the grid is its whole row, as in the list.
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setModelColumn(kCaption);
  grid_->setDragDropMode(QAbstractItemView::DragOnly);
  // The grid shares the list's selection model, so the selection, the current entry and the
  // actions behave the same in both views. selectedNames reads only the list's model.
  grid_->setSelectionModel(list_->selectionModel());

  views_ = new QStackedWidget;
  views_->addWidget(list_);
  views_->addWidget(grid_);

  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { showCurrentEntry(); });
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateActions(); });
  // The name is read from the name column of the same proxy row, so a double click in the grid,
  // whose index is in the caption column, opens the right entry.
  auto open_row = [this](const QModelIndex& index) {
    const QString name = proxy_->index(index.row(), kName).data().toString();
    openNested(name);
  };
  connect(list_, &QTreeView::doubleClicked, this, open_row);
  connect(grid_, &QListView::doubleClicked, this, open_row);

  picture_ = new PictureView;
  picture_info_ = new QLabel;
  picture_info_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* picture_area = new QScrollArea;
  picture_area->setWidget(picture_);
  auto* picture_page = new QWidget;
  auto* picture_layout = new QVBoxLayout(picture_page);
  picture_layout->setContentsMargins(0, 0, 0, 0);
  picture_layout->addWidget(picture_info_);
  picture_layout->addWidget(picture_area, 1);
  text_ = new QPlainTextEdit;
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  none_ = new QLabel;
  none_->setAlignment(Qt::AlignCenter);
  none_->setWordWrap(true);
  // The pages of content_ are fixed: 0 is the message, 1 the picture, 2 the text or hex. Every
  // setCurrentIndex in this file relies on these numbers.
  content_ = new QStackedWidget;
  content_->addWidget(none_);
  content_->addWidget(picture_page);
  content_->addWidget(text_);

  auto* top = new QWidget;
  auto* top_layout = new QVBoxLayout(top);
  top_layout->setContentsMargins(0, 0, 0, 0);
  top_layout->addWidget(filter_);
  top_layout->addWidget(views_, 1);
  auto* right = new QSplitter(Qt::Vertical);
  // Each splitter's object name is its key under "window/" in saveSettings and restoreSettings.
  right->setObjectName(QStringLiteral("contentSplitter"));
  right->addWidget(top);
  right->addWidget(content_);
  right->setStretchFactor(0, 3);
  right->setStretchFactor(1, 2);
  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName(QStringLiteral("treeSplitter"));
  split->addWidget(tree_);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);

  edits_ = new QLabel;
  edits_->setTextFormat(Qt::PlainText);
  undo_button_ = new QPushButton(tr("&Undo"));
  save_button_ = new QPushButton(tr("&Save"));
  connect(undo_button_, &QPushButton::clicked, this, &MainWindow::undo);
  connect(save_button_, &QPushButton::clicked, this, &MainWindow::save);
  auto* bar = new QHBoxLayout;
  bar->addWidget(edits_, 1);
  bar->addWidget(undo_button_);
  bar->addWidget(save_button_);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(split, 1);
  layout->addLayout(bar);
  setCentralWidget(central);
  status_ = new QLabel;
  status_->setTextFormat(Qt::PlainText);
  statusBar()->addWidget(status_, 1);

  // Item views get drag events on their viewports, so the viewports are filtered along with the
  // window. Every drop then reaches eventFilter, which also knows which widget it fell on.
  for (QWidget* w : {static_cast<QWidget*>(this), tree_->viewport(), list_->viewport(), grid_->viewport()}) {
    w->setAcceptDrops(true);
    w->installEventFilter(this);
  }
  setTabOrder(tree_, filter_);
  setTabOrder(filter_, list_);
  setTabOrder(list_, grid_);
  // The drag callback is set on the first model and copied to each new one in fillList.
  model_->drag_files = [this](const QModelIndexList& indexes) { return dragFiles(indexes); };
  none_->setText(tr("Open a pack archive or an image pack (Ctrl+O), or drop one here."));
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  QAction* open = file->addAction(tr("&Open..."), this, &MainWindow::openDialog);
  open->setShortcut(QKeySequence::Open);
  save_ = file->addAction(tr("&Save"), this, &MainWindow::save);
  save_->setShortcut(QKeySequence::Save);
  file->addSeparator();
  extract_ = file->addAction(tr("&Extract selected..."), this, [this] { extractDialog(false); });
  extract_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  extract_all_ = file->addAction(tr("Extract &all..."), this, [this] { extractDialog(true); });
  QMenu* formats = file->addMenu(tr("&Pictures extract as"));
  formats_ = new QActionGroup(this);
  for (const FormatChoice& f : kFormats) {
    QAction* a = formats->addAction(tr(f.label));
    a->setCheckable(true);
    a->setData(f.code);
    formats_->addAction(a);
  }
  // The chosen format is kept in extract_format_ for Extract and for drags, and saveSettings
  // stores it.
  connect(formats_, &QActionGroup::triggered, this,
          [this](QAction* a) { extract_format_ = a->data().toInt(); });
  file->addSeparator();
  // Quit closes the window, so closeEvent asks about staged edits first.
  QAction* quit = file->addAction(tr("&Quit"), this, &QWidget::close);
  quit->setShortcut(QKeySequence::Quit);

  QMenu* edit = menuBar()->addMenu(tr("&Edit"));
  undo_ = edit->addAction(tr("&Undo"), this, &MainWindow::undo);
  undo_->setShortcut(QKeySequence::Undo);
  edit->addSeparator();
  add_ = edit->addAction(tr("&Add files..."), this, &MainWindow::addDialog);
  replace_ = edit->addAction(tr("&Replace picture..."), this, &MainWindow::replaceDialog);
  delete_ = edit->addAction(tr("&Delete"), this, &MainWindow::deleteSelected);
  delete_->setShortcut(QKeySequence::Delete);
  edit->addSeparator();
  QAction* find = edit->addAction(tr("&Filter"), this, [this] {
    filter_->setFocus();
    filter_->selectAll();
  });
  find->setShortcut(QKeySequence::Find);

  QMenu* view = menuBar()->addMenu(tr("&View"));
  grid_mode_ = view->addAction(tr("&Thumbnails"));
  grid_mode_->setCheckable(true);
  grid_mode_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  // setGridMode sets this check itself under a QSignalBlocker, so a view switch made by showBlock
  // does not come back through this toggle.
  connect(grid_mode_, &QAction::toggled, this, [this](bool on) { setGridMode(on); });
  QAction* zoom_in =
      view->addAction(tr("Zoom &in"), this, [this] { picture_->setZoom(picture_->zoom() + 1); });
  zoom_in->setShortcut(QKeySequence::ZoomIn);
  QAction* zoom_out =
      view->addAction(tr("Zoom &out"), this, [this] { picture_->setZoom(picture_->zoom() - 1); });
  zoom_out->setShortcut(QKeySequence::ZoomOut);

  QMenu* tools = menuBar()->addMenu(tr("&Tools"));
  // The dialogs read through the same libraries on threads of their own: no thumbnails meanwhile.
  faces_ = tools->addAction(tr("Player faces..."), this, [this] {
    stopThumbnails();
    FacesDialog dialog(this);
    dialog.exec();
  });
  patch_ = tools->addAction(tr("Make patch..."), this, [this] {
    stopThumbnails();
    PatchDialog dialog(this);
    dialog.exec();
  });

  QMenu* help = menuBar()->addMenu(tr("&Help"));
  QAction* help_action = help->addAction(tr("&Help"), this, &MainWindow::showHelp);
  help_action->setShortcut(QKeySequence::HelpContents);
  help->addAction(tr("&Reset settings"), this, &MainWindow::resetSettings);
  help->addAction(tr("&About Braxel"), this, [this] {
    QMessageBox::about(
        this, tr("About Braxel"),
        tr("<b>braxel-window %1</b><p>Browse pack archives and image packs of the game, see every "
           "picture, extract, replace, add and delete entries.</p>")
            .arg(QStringLiteral(HT_VERSION)));
  });
}

// Geometry and splitter states are restored as saved. A format code that matches no menu entry
// falls back to PNG, so extract_format_ always matches a checked action.
void MainWindow::restoreSettings() {
  QSettings settings;
  restoreGeometry(settings.value(QStringLiteral("window/geometry")).toByteArray());
  for (auto* split : findChildren<QSplitter*>())
    split->restoreState(settings.value(QStringLiteral("window/") + split->objectName()).toByteArray());
  extract_format_ = settings.value(QStringLiteral("extract/format"), kImagePng).toInt();
  bool known = false;
  // known is set inside the call, so the action of the matching format is checked and the match is
  // recorded at once.
  for (QAction* a : formats_->actions())
    if (a->data().toInt() == extract_format_) a->setChecked(known = true);
  if (!known) {
    extract_format_ = kImagePng;
    formats_->actions().first()->setChecked(true);
  }
}

void MainWindow::saveSettings() {
  QSettings settings;
  settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
  for (auto* split : findChildren<QSplitter*>())
    settings.setValue(QStringLiteral("window/") + split->objectName(), split->saveState());
  settings.setValue(QStringLiteral("extract/format"), extract_format_);
}

void MainWindow::resetSettings() {
  // This clears every key of the application's settings, including the remembered folders and the
  // dialog choices. closeEvent writes the geometry and splitters again.
  QSettings().clear();
  extract_format_ = kImagePng;
  formats_->actions().first()->setChecked(true);
  message(tr("Settings are back to their first values."));
}

void MainWindow::message(const QString& text, bool error) {
  // The status bar always gets the text; an error also opens a warning box, but only while the
  // window is visible.
  status_->setText(text);
  if (error && isVisible()) QMessageBox::warning(this, tr("Braxel"), text);
}

MainWindow::OpenFile* MainWindow::fileOf(const QString& path) {
  // Open files are matched by the absolute path string that their PackFile reports.
  for (OpenFile& f : files_)
    if (QString::fromStdString(f.pack->path()) == path) return &f;
  return nullptr;
}

// An open file is only selected again. A file whose root cannot be read is refused. A file with a
// root but no directory is shown as a single entry of raw content, and a directory read with a
// reason is shown as damaged but listed.
bool MainWindow::openFile(const QString& given) {
  const QString path = QFileInfo(given).absoluteFilePath();
  if (fileOf(path) != nullptr) return showPack(path);
  auto pack = std::make_unique<bxw::PackFile>();
  const bxw::Outcome outcome = pack->open(path.toStdString());
  if (pack->root() == nullptr) {
    message(tr("%1 cannot be opened: %2").arg(QFileInfo(path).fileName(), text_of(outcome.reason)), true);
    return false;
  }
  QSettings().setValue(QStringLiteral("folders/open"), QFileInfo(path).absolutePath());
  auto* item = new QTreeWidgetItem(tree_, {QFileInfo(path).fileName()});
  item->setToolTip(0, path);
  const int index = static_cast<int>(files_.size());
  // A pack shows its directory and a non-pack its root entry. The tree item carries that block for
  // currentItemChanged.
  PackEntry* block = pack->directory() != nullptr ? pack->directory() : pack->root();
  item->setData(0, kBlockRole, QVariant::fromValue(reinterpret_cast<quintptr>(block)));
  // The index into files_ stays valid only while files_ keeps its entries in place; files_ grows
  // by push_back here.
  item->setData(0, kFileRole, index);
  files_.push_back(OpenFile{std::move(pack), item});
  // Making the item current normally shows its block through the tree's signal; the call below
  // covers the case where the signal did not.
  tree_->setCurrentItem(item);
  if (shown_ != block) showBlock(block, index);
  // The entry count comes from rows_, which showBlock has just filled for this file.
  if (files_[index].pack->directory() != nullptr && !outcome.reason.empty())
    message(tr("%1 is damaged; the entries that could be read are shown. %2")
                .arg(QFileInfo(path).fileName(), text_of(outcome.reason)));
  else if (files_[index].pack->directory() == nullptr)
    message(tr("%1 is not a pack archive (%2); its content is shown as it is.")
                .arg(QFileInfo(path).fileName(), text_of(outcome.reason)));
  else
    message(tr("%1 opened: %n entries.", nullptr, static_cast<int>(rows_.size()))
                .arg(QFileInfo(path).fileName()));
  return true;
}

bool MainWindow::showPack(const QString& file, const QStringList& nested) {
  OpenFile* f = fileOf(QFileInfo(file).absoluteFilePath());
  // The file's item is selected first, then each nested name is opened inside whatever block the
  // previous step showed; a name that is missing stops the walk with false.
  if (f == nullptr) return false;
  QTreeWidgetItem* item = f->item;
  tree_->setCurrentItem(item);
  for (const QString& name : nested) {
    if (!openNested(name)) return false;
    item = tree_->currentItem();
  }
  return true;
}

// Searches the tree breadth first for the item whose block role holds this pointer; it returns
// null when no item shows that block.
QTreeWidgetItem* MainWindow::itemFor(PackEntry* block) {
  QList<QTreeWidgetItem*> pending;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) pending << tree_->topLevelItem(i);
  while (!pending.isEmpty()) {
    QTreeWidgetItem* item = pending.takeFirst();
    if (reinterpret_cast<PackEntry*>(item->data(0, kBlockRole).value<quintptr>()) == block) return item;
    for (int i = 0; i < item->childCount(); ++i) pending << item->child(i);
  }
  return nullptr;
}

void MainWindow::addBranches(QTreeWidgetItem* item, PackEntry* block, int file) {
  // This runs at most once per item, through kScannedRole. A pack with more than kAutoScanEntries
  // rows is marked scanned without being scanned, so its nested packs appear only when openNested
  // opens them.
  if (item == nullptr || item->data(0, kScannedRole).toBool()) return;
  item->setData(0, kScannedRole, true);
  // rows_ must be the rows of this block, which showBlock fills before it calls here.
  if (rows_.size() > static_cast<std::size_t>(kAutoScanEntries)) return;
  bxw::PackFile& pack = *files_[static_cast<std::size_t>(file)].pack;
  for (const bxw::Row& row : rows_) {
    // The pictures of an image pack hold no packs.
    if (row.image || row.stored <= 0) continue;
    bxw::Outcome outcome;
    PackEntry* inner = pack.open_nested(row.entry, &outcome);
    // A nested pack that already has an item elsewhere in the tree gets no second branch.
    if (inner == nullptr || itemFor(inner) != nullptr) continue;
    auto* child = new QTreeWidgetItem(item, {text_of(row.name)});
    child->setData(0, kBlockRole, QVariant::fromValue(reinterpret_cast<quintptr>(inner)));
    child->setData(0, kFileRole, file);
    // The tooltip counts the entries of the nested pack as the library reads them.
    child->setToolTip(0, tr("%n entries", nullptr, pack_count(inner)));
  }
  (void)block;
  item->setExpanded(true);
}

bool MainWindow::openNested(const QString& name) {
  // The name is matched without regard to case against the shown rows, and the first match is
  // used. The new tree item goes under the item of the shown block, and selecting it shows the
  // nested pack through the tree's signal.
  if (shown_ == nullptr || shown_file_ < 0) return false;
  for (const bxw::Row& row : rows_) {
    if (text_of(row.name).compare(name, Qt::CaseInsensitive) != 0) continue;
    bxw::Outcome outcome;
    PackEntry* inner = files_[static_cast<std::size_t>(shown_file_)].pack->open_nested(row.entry, &outcome);
    if (inner == nullptr) {
      message(tr("%1 is not a pack: %2").arg(name, text_of(outcome.reason)));
      return false;
    }
    QTreeWidgetItem* item = itemFor(inner);
    if (item == nullptr) {
      item = new QTreeWidgetItem(itemFor(shown_), {name});
      item->setData(0, kBlockRole, QVariant::fromValue(reinterpret_cast<quintptr>(inner)));
      item->setData(0, kFileRole, shown_file_);
    }
    tree_->setCurrentItem(item);
    return true;
  }
  return false;
}

void MainWindow::showBlock(PackEntry* block, int file) {
  // The worker reads through the old block's entries, so it is stopped before rows_ and shown_
  // change.
  stopThumbnails();
  shown_ = block;
  shown_file_ = file;
  bxw::PackFile& pack = *files_[static_cast<std::size_t>(file)].pack;
  // A non-pack file has no rows; its content is shown below instead.
  rows_ = pack.directory() == nullptr ? std::vector<bxw::Row>() : bxw::rows_of(block);
  fillList();
  addBranches(itemFor(block), block, file);
  bool pictures = false;
  for (const bxw::Row& row : rows_) pictures = pictures || row.image;
  // A block holding any picture opens in the thumbnail grid, and other blocks open in the list.
  setGridMode(pictures);
  // block[0].parent is the pack the block belongs to; a block without a parent is titled by
  // itself.
  setWindowTitle(QStringLiteral("%1[*] - Braxel")
                     .arg(text_of(bxw::pack_path_of(pack.path(),
                                                    block[0].parent != nullptr ? block[0].parent : block))));
  if (pack.directory() == nullptr) {
    // A file that is no pack: its own content.
    bxw::Picture picture;
    if (bxw::decode_picture(pack.root(), &picture).ok) {
      picture_->setPicture(picture);
      picture_info_->setText(tr("%1   %2 x %3")
                                 .arg(QFileInfo(text_of(pack.path())).fileName())
                                 .arg(picture.width)
                                 .arg(picture.height));
      content_->setCurrentIndex(1);
    } else {
      std::vector<std::uint8_t> bytes;
      // One byte more than is shown is read, so truncation can be detected: a 70000-byte file
      // reads 65537 bytes, is marked truncated and shows 65536.
      bxw::read_bytes(pack.root(), kPreviewBytes + 1, &bytes);
      const bool truncated = bytes.size() > static_cast<std::size_t>(kPreviewBytes);
      if (truncated) bytes.resize(static_cast<std::size_t>(kPreviewBytes));
      showBytes(bytes, truncated);
    }
  } else {
    content_->setCurrentIndex(0);
    none_->setText(tr("Choose an entry to see what it holds."));
  }
  // The readers used for listing and previewing are closed once the block is shown.
  pack.close_cursors();
  updateActions();
}

// Gives the library path of the pack that holds the shown block. It is the pack argument of
// extract and the starting pack of a picture replacement.
QString MainWindow::shownPackPath() const {
  if (shown_ == nullptr) return {};
  const bxw::PackFile& pack = *files_[static_cast<std::size_t>(shown_file_)].pack;
  const PackEntry* container = shown_[0].parent != nullptr ? shown_[0].parent : shown_;
  return text_of(bxw::pack_path_of(pack.path(), container));
}

// True only when the shown block is the file's top-level directory. Adding and deleting entries
// apply only there, and not inside nested packs.
bool MainWindow::shownIsArchiveFile() const {
  if (shown_ == nullptr) return false;
  const bxw::PackFile& pack = *files_[static_cast<std::size_t>(shown_file_)].pack;
  return pack.directory() == shown_;
}

void MainWindow::fillList() {
  // The model is filled away from the views and then swapped in: one reset instead of a signal
  // per row keeps a list of ten thousand entries quick.
  const QString file =
      shown_file_ >= 0 ? text_of(files_[static_cast<std::size_t>(shown_file_)].pack->path()) : QString();
  // What the staged edits do to the rows of the shown pack.
  QMap<QString, QString> state;  // lower-case name -> staged text
  QMap<QString, const Staged*> added;
  QString picture_pack;  // the name under which the shown image pack is staged, when it can be
  bool pictures_editable = false;
  // Pictures are editable when the image pack is the file itself, with picture_pack empty, or lies
  // directly in the archive, with picture_pack as its name. Deeper image packs keep picture_pack
  // empty and pictures_editable false.
  if (shown_ != nullptr && shown_[0].parent != nullptr) {
    const PackEntry* container = shown_[0].parent;
    const PackEntry* root = files_[static_cast<std::size_t>(shown_file_)].pack->root();
    if (container == root)
      pictures_editable = true;
    else if (container->parent == root) {
      pictures_editable = true;
      picture_pack = text_of(container->name);
    }
  }
  // Edits are taken in the order they were staged, so a later one overwrites the state of an
  // earlier one for the same name. A delete also withdraws an earlier addition. Adding "a.bin"
  // that did not exist and then deleting it leaves no row for it.
  for (const Staged& s : staged_) {
    if (s.file != file) continue;
    if (s.kind == Staged::kPicture) {
      if (pictures_editable && s.pack == picture_pack) state[s.entry.toLower()] = tr("replaced");
      continue;
    }
    if (!shownIsArchiveFile()) continue;
    const QString key = s.entry.toLower();
    bool existing = false;
    // Whether an edit replaces or adds is decided against the current rows, ignoring case.
    for (const bxw::Row& row : rows_) existing = existing || text_of(row.name).toLower() == key;
    if (s.kind == Staged::kDelete) {
      state[key] = tr("deleted");
      added.remove(key);
    } else if (existing) {
      state[key] = tr("replaced");
    } else {
      state[key] = tr("added");
      added[key] = &s;
    }
  }
  const QLocale locale;
  const QFontMetrics metrics(list_->font());
  int widest_picture = 0;
  std::vector<EntryModel::Line> lines;
  lines.reserve(rows_.size() + static_cast<std::size_t>(added.size()));
  // Builds one model line either from a pack row or, when row is null, from a staged addition. It
  // fills display text and sort value per column, plus icon, tooltip and staged marks.
  auto add_line = [&](const bxw::Row* row, const Staged* staged_add) {
    EntryModel::Line line;
    const QString name = row != nullptr ? text_of(row->name) : staged_add->entry;
    auto set = [&line](int column, const QString& text, const QVariant& sort) {
      line.text[column] = text;
      line.sort[column] = sort;
    };
    set(kName, name, name.toLower());
    line.tooltip = name;
    if (row != nullptr) {
      // Rows from the pack carry their entry pointer, and that pointer is what enables drags and
      // the picture actions.
      line.entry = row->entry;
      set(kSize, row->size >= 0 ? locale.toString(static_cast<qlonglong>(row->size)) : tr("?"),
          static_cast<qlonglong>(row->size));
      set(kStored, locale.toString(static_cast<qlonglong>(row->stored)), static_cast<qlonglong>(row->stored));
      set(kCompression, text_of(row->compression), text_of(row->compression));
      set(kPosition, locale.toString(static_cast<qlonglong>(row->position)),
          static_cast<qlonglong>(row->position));
      set(kCaption, name, name.toLower());
      // Pictures sort by width and then height through width * 65536 + height: 640 x 480 gives
      // 41943520, which comes after any picture 639 wide.
      if (row->width >= 0) {
        const QString size = QStringLiteral("%1 x %2").arg(row->width).arg(row->height);
        const QString picture = row->pixels.empty() ? size : size + "  " + text_of(row->pixels);
        set(kPicture, picture, row->width * 65536 + row->height);
        widest_picture = std::max(widest_picture, metrics.horizontalAdvance(picture));
        set(kCaption, name + "  " + size, name.toLower());
        line.tooltip += "\n" + picture;
      }
      // A cached thumbnail is used when there is one, and any non-picture gets the file icon. A
      // picture with no cached thumbnail stays blank until the worker delivers one.
      if (thumb_cache_.contains(row->entry))
        line.icon = thumb_cache_.value(row->entry);
      else if (!row->image)
        line.icon = file_icon_;
    } else {
      // A staged addition is sized from its work copy, and it is shown as stored without
      // compression.
      const qlonglong size = QFileInfo(staged_add->data).size();
      set(kSize, locale.toString(size), size);
      set(kStored, locale.toString(size), size);
      set(kCompression, tr("none"), tr("none"));
      set(kPosition, tr("new"), std::numeric_limits<qlonglong>::max());
      set(kCaption, name, name.toLower());
      line.icon = file_icon_;
    }
    // The state was keyed by lower-case name, so the lookup lowers the name too.
    const QString staged_text = state.value(name.toLower());
    set(kStaged, staged_text, staged_text);
    line.staged = !staged_text.isEmpty();
    line.deleted = staged_text == tr("deleted");
    // A picture staged for replacement shows its new look.
    if (line.staged && pictures_editable && row != nullptr && row->image)
      for (auto it = staged_.rbegin(); it != staged_.rend(); ++it)
        if (it->kind == Staged::kPicture && it->file == file && it->pack == picture_pack &&
            it->entry.compare(name, Qt::CaseInsensitive) == 0) {
          line.icon = thumbnail(it->after);
          break;
        }
    lines.push_back(std::move(line));
  };
  for (const bxw::Row& row : rows_) add_line(&row, nullptr);
  for (const Staged* s : added) add_line(nullptr, s);
  auto* model = new EntryModel({tr("Name"), tr("Size"), tr("Stored"), tr("Compression"), tr("Position"),
                                tr("Picture"), tr("Staged"), tr("Caption")},
                               std::move(lines), this);
  // The new model takes over the drag callback, which is set only on the first model.
  model->drag_files = model_->drag_files;
  EntryModel* old = model_;
  model_ = model;
  proxy_->setSourceModel(model_);
  // The old model is deleted later, not at once, since the views may still hold its indexes while
  // the current event is handled.
  old->deleteLater();
  list_->header()->setSectionResizeMode(kName, QHeaderView::Interactive);
  // Measured from the names, not from every row's drawing: quick for large lists.
  int widest = 0;
  for (const bxw::Row& row : rows_) widest = std::max(widest, metrics.horizontalAdvance(text_of(row.name)));
  // The name column is as wide as the longest name plus 48 pixels, kept between 120 and 360.
  list_->header()->resizeSection(kName, std::clamp(widest + 48, 120, 360));
  // The picture's size and pixel format in full, as far as a reasonable width allows.
  if (widest_picture > 0)
    list_->header()->resizeSection(
        kPicture, std::clamp(widest_picture + 24, list_->header()->defaultSectionSize(), 320));
  // The caption column exists only for the grid, so the list hides it.
  list_->setColumnHidden(kCaption, true);
  // Only a model that has the column can show it.
  grid_->setModelColumn(kCaption);
  // The new model arrives unsorted, so it is sorted again by the column and order shown in the
  // list header.
  proxy_->sort(list_->header()->sortIndicatorSection(), list_->header()->sortIndicatorOrder());
}

void MainWindow::setGridMode(bool grid) {
  // Page 0 is the list and page 1 the grid. Thumbnails are started only for the grid.
  views_->setCurrentIndex(grid ? 1 : 0);
  if (grid_mode_->isChecked() != grid) {
    const QSignalBlocker hold(grid_mode_);
    grid_mode_->setChecked(grid);
  }
  if (grid) startThumbnails();
}

QStringList MainWindow::visibleNames() const {
  QStringList names;
  // Names in the proxy's order, after filtering and sorting.
  for (int r = 0; r < proxy_->rowCount(); ++r) names << proxy_->index(r, kName).data().toString();
  return names;
}

QStringList MainWindow::selectedNames() const {
  QStringList names;
  for (const QModelIndex& index : list_->selectionModel()->selectedRows(kName))
    names << index.data().toString();
  return names;
}

// The models are rebuilt after each edit, so the selection is restored by name, ignoring case. The
// last matching row becomes the current one.
void MainWindow::selectEntries(const QStringList& names) {
  QItemSelectionModel* selection = list_->selectionModel();
  selection->clearSelection();
  for (int r = 0; r < proxy_->rowCount(); ++r) {
    const QModelIndex index = proxy_->index(r, kName);
    if (names.contains(index.data().toString(), Qt::CaseInsensitive)) {
      selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      selection->setCurrentIndex(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
}

void MainWindow::showBytes(const std::vector<std::uint8_t>& bytes, bool truncated) {
  // Text is decoded as Latin-1, one character per byte, so no byte is lost or merged.
  QString text = looks_like_text(bytes) ? QString::fromLatin1(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<int>(bytes.size()))
                                        : hex_dump(bytes);
  if (truncated) text += tr("\n... (the first %1 bytes are shown)").arg(kPreviewBytes);
  text_->setPlainText(text);
  content_->setCurrentIndex(2);
}

// Shows the current row, with a staged edit taking precedence. The newest edit for the name is
// used: a staged picture shows its after picture. In an archive file, a delete shows a message and
// an addition or replacement shows its work copy, as a picture or as bytes. Without an edit, the
// pack entry itself is shown.
void MainWindow::showCurrentEntry() {
  const QModelIndex current = list_->selectionModel()->currentIndex();
  if (!current.isValid() || shown_ == nullptr) return;
  const QModelIndex name_index = proxy_->index(current.row(), kName);
  const QString name = name_index.data().toString();
  auto* entry = reinterpret_cast<PackEntry*>(name_index.data(kEntryRole).value<quintptr>());
  const QString file = text_of(files_[static_cast<std::size_t>(shown_file_)].pack->path());
  // A staged edit shows what Save will store.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    if (it->file != file || it->entry.compare(name, Qt::CaseInsensitive) != 0) continue;
    if (it->kind == Staged::kPicture) {
      picture_->setPicture(it->after);
      picture_info_->setText(tr("%1   %2 x %3   after the staged replacement")
                                 .arg(name)
                                 .arg(it->after.width)
                                 .arg(it->after.height));
      content_->setCurrentIndex(1);
      return;
    }
    // Outside the archive file, add and delete edits do not apply, so the pack's own entry is
    // shown.
    if (!shownIsArchiveFile()) break;
    if (it->kind == Staged::kDelete) {
      none_->setText(tr("%1 will be deleted when you save.").arg(name));
      content_->setCurrentIndex(0);
      return;
    }
    bxw::Picture picture;
    if (bxw::file_is_picture(it->data.toStdString()) &&
        bxw::decode_image_file(it->data.toStdString(), &picture).ok) {
      picture_->setPicture(picture);
      picture_info_->setText(
          tr("%1   %2 x %3   from %4").arg(name).arg(picture.width).arg(picture.height).arg(it->source));
      content_->setCurrentIndex(1);
      return;
    }
    QFile f(it->data);
    std::vector<std::uint8_t> bytes;
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray data = f.read(kPreviewBytes);
      bytes.assign(data.begin(), data.end());
    }
    // The file's full size against the preview limit tells whether only its beginning is shown.
    showBytes(bytes, f.size() > kPreviewBytes);
    return;
  }
  // A row with no entry and no staged edit left has nothing to show, and the view stays as it was.
  if (entry == nullptr) return;
  const bxw::Row* row = nullptr;
  for (const bxw::Row& r : rows_)
    if (r.entry == entry) row = &r;
  bxw::Picture picture;
  std::vector<std::uint8_t> bytes;
  bxw::Outcome outcome;
  // Rows of an image pack are known to be pictures. Other entries are read first, and their bytes
  // decide whether they are decoded as a picture.
  bool is_picture = row != nullptr && row->image;
  if (!is_picture) {
    outcome = bxw::read_bytes(entry, kPreviewBytes + 1, &bytes);
    is_picture = outcome.ok && bxw::bytes_are_picture(bytes);
  }
  if (is_picture) {
    outcome = bxw::decode_picture(entry, &picture);
    if (outcome.ok) {
      picture_->setPicture(picture);
      // The picture is fitted into the content area, less the height of the info line and a small
      // margin.
      picture_->fitInto(content_->size() - QSize(4, picture_info_->sizeHint().height() + 4));
      QString info = tr("%1   %2 x %3").arg(name).arg(picture.width).arg(picture.height);
      if (!picture.description.empty()) info += "   " + text_of(picture.description);
      if (!picture.format.empty()) info += tr("   format %1").arg(text_of(picture.format));
      if (!picture.palette.empty()) info += tr("   palette below");
      picture_info_->setText(info);
      content_->setCurrentIndex(1);
      files_[static_cast<std::size_t>(shown_file_)].pack->close_cursors();
      return;
    }
    // A picture row that does not decode shows the reason. Any other entry falls through with the
    // decode failure in outcome, so it is reported below as unreadable.
    if (row != nullptr && row->image) {
      none_->setText(tr("%1 cannot be shown: %2").arg(name, text_of(outcome.reason)));
      content_->setCurrentIndex(0);
      return;
    }
  }
  if (!outcome.ok) {
    none_->setText(tr("%1 cannot be read: %2").arg(name, text_of(outcome.reason)));
    content_->setCurrentIndex(0);
    return;
  }
  // As in showBlock, one extra byte was read to detect truncation.
  const bool truncated = bytes.size() > static_cast<std::size_t>(kPreviewBytes);
  if (truncated) bytes.resize(static_cast<std::size_t>(kPreviewBytes));
  showBytes(bytes, truncated);
  files_[static_cast<std::size_t>(shown_file_)].pack->close_cursors();
}

void MainWindow::startThumbnails() {
  // Only a block inside an image pack has thumbnails, and pictures already cached are skipped.
  // Nothing starts while a worker still runs.
  if (thumbs_running_ || shown_ == nullptr || shown_[0].parent == nullptr) return;
  std::vector<PackEntry*> wanted;
  for (const bxw::Row& row : rows_)
    if (row.image && !thumb_cache_.contains(row.entry)) wanted.push_back(row.entry);
  if (wanted.empty()) return;
  // Each start and each stop raises the generation. Results queued by an older worker carry its
  // old number and are dropped on arrival.
  const int generation = ++thumbs_generation_;
  thumbs_stop_ = false;
  thumbs_running_ = true;
  PackEntry* container = shown_[0].parent;
  // The worker gets its own copy of the wanted entries and the container pointer, and loads the
  // pictures of the pack once for all of them.
  thumbs_ = std::thread([this, wanted, generation, container] {
    bxw::Outcome outcome;
    bxw::PackPicturesPtr pack = bxw::load_pack_pictures(container, &outcome);
    for (PackEntry* entry : wanted) {
      // Stopping is checked between pictures, so a stop takes effect once the current picture is
      // done.
      if (thumbs_stop_) break;
      bxw::Picture picture;
      if (!bxw::decode_pack_picture(*pack, entry, &picture, &outcome)) continue;
      const QIcon icon = thumbnail(picture);
      // The icon is handed to the GUI thread through a queued call, so the cache and the model are
      // changed only there.
      QMetaObject::invokeMethod(
          this,
          [this, generation, entry, icon] {
            if (generation != thumbs_generation_) return;
            thumb_cache_.insert(entry, icon);
            model_->setIcon(entry, icon);
          },
          Qt::QueuedConnection);
    }
    // The loaded pack is released in the worker, before the last message is queued.
    pack.reset();
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
          if (generation != thumbs_generation_) return;
          // The worker has queued its last call when this runs, so the join returns as the thread
          // ends.
          if (thumbs_.joinable()) thumbs_.join();
          thumbs_running_ = false;
        },
        Qt::QueuedConnection);
  });
}

// Safe to call when no worker runs. The generation bump drops icons that a stopped worker had
// queued but that have not been delivered yet.
void MainWindow::stopThumbnails() {
  thumbs_stop_ = true;
  if (thumbs_.joinable()) thumbs_.join();
  thumbs_running_ = false;
  ++thumbs_generation_;
}

QString MainWindow::workFile(const QString& name) {
  // Each call makes a new numbered subfolder, so two files of the same name never overwrite each
  // other; the first call gives "1/<name>".
  const QString folder = work_->filePath(QString::number(++work_serial_));
  QDir().mkpath(folder);
  return folder + "/" + name;
}

// Returns the newest rebuilt pack file staged for this file and pack, or an empty string when no
// picture of it is staged. Replacements therefore build on one another.
QString MainWindow::packVersion(const QString& file, const QString& pack) const {
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it)
    if (it->kind == Staged::kPicture && it->file == file && it->pack == pack) return it->data;
  return {};
}

// Returns the archive's path when the shown block is an archive file that the library will edit;
// otherwise it reports why and returns an empty string.
QString MainWindow::editableShownArchive(const QString& refusal) {
  if (!shownIsArchiveFile()) {
    message(refusal, true);
    return {};
  }
  const QString file = text_of(files_[static_cast<std::size_t>(shown_file_)].pack->path());
  const bxw::Outcome editable = bxw::archive_editable(file.toStdString());
  if (!editable.ok) {
    message(tr("%1 cannot be changed: %2").arg(QFileInfo(file).fileName(), text_of(editable.reason)), true);
    return {};
  }
  return file;
}

// Each file is checked and copied on its own, and the others are still staged when one fails. It
// returns true only when every file was staged.
bool MainWindow::stageFiles(const QStringList& files) {
  const QString file = editableShownArchive(tr(
      "Files can be added to an archive opened as a file (BIGF, C0FB or FST): choose it in the tree first."));
  if (file.isEmpty()) return false;
  int staged = 0;
  for (const QString& source : files) {
    const QFileInfo info(source);
    const std::string refusal = bxw::entry_name_refusal(info.fileName().toStdString());
    if (!info.isFile() || !refusal.empty()) {
      message(tr("%1 cannot be added: %2")
                  .arg(info.fileName(), info.isFile() ? text_of(refusal) : tr("not a file")),
              true);
      continue;
    }
    // A copy taken now is what Save stores, whatever happens to the file meanwhile.
    const QString copy = workFile(info.fileName());
    if (!QFile::copy(source, copy)) {
      message(tr("%1 cannot be read.").arg(source), true);
      continue;
    }
    // An addition has no pack and no after picture; the work copy is the data and the absolute
    // path is the source.
    staged_.push_back(
        Staged{Staged::kAdd, file, info.fileName(), QString(), copy, info.absoluteFilePath(), {}});
    ++staged;
  }
  updateEdits();
  return staged == files.size();
}

bool MainWindow::stageDelete(const QStringList& entries) {
  if (entries.isEmpty()) return false;
  const QString file = editableShownArchive(
      tr("Entries can be deleted from an archive opened as a file (BIGF, C0FB or FST)."));
  if (file.isEmpty()) return false;
  // Deletes carry no data and are staged without checking that the names exist.
  for (const QString& name : entries)
    staged_.push_back(Staged{Staged::kDelete, file, name, QString(), QString(), QString(), {}});
  updateEdits();
  return true;
}

bool MainWindow::replacePicture(const QString& entry_name, const QString& image_file) {
  // Only a block inside an image pack holds replaceable pictures.
  if (shown_ == nullptr || shown_[0].parent == nullptr) return false;
  const bxw::Row* row = nullptr;
  for (const bxw::Row& r : rows_)
    if (r.image && text_of(r.name).compare(entry_name, Qt::CaseInsensitive) == 0) row = &r;
  if (row == nullptr) {
    message(tr("%1 is not a picture of this image pack.").arg(entry_name), true);
    return false;
  }
  bxw::PackFile& pack = *files_[static_cast<std::size_t>(shown_file_)].pack;
  const PackEntry* container = shown_[0].parent;
  QString pack_name;
  // An image pack that is a file of its own keeps pack_name empty, and Save writes it as the whole
  // file. One that lies directly in an archive needs the archive to be editable.
  if (container->parent != nullptr) {
    if (container->parent != pack.root()) {
      message(tr("Pictures can be replaced in image packs that are files of their own or lie directly in an "
                 "archive."),
              true);
      return false;
    }
    pack_name = text_of(container->name);
    const bxw::Outcome editable = bxw::archive_editable(pack.path());
    if (!editable.ok) {
      message(tr("%1 cannot be changed: %2")
                  .arg(QFileInfo(text_of(pack.path())).fileName(), text_of(editable.reason)),
              true);
      return false;
    }
  }
  const QString file = text_of(pack.path());
  // Pictures replaced before in the same pack are in its latest version.
  QString template_path = packVersion(file, pack_name);
  bxw::Picture before;
  // The before picture is the newest staged after picture of this entry, so a second replacement
  // compares against the first one.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it)
    if (it->kind == Staged::kPicture && it->file == file && it->pack == pack_name &&
        it->entry.compare(entry_name, Qt::CaseInsensitive) == 0) {
      before = it->after;
      break;
    }
  // An empty rgba means no staged version was found, so the picture is decoded from the pack.
  if (before.rgba.empty()) bxw::decode_picture(row->entry, &before);
  if (template_path.isEmpty()) template_path = shownPackPath();
  // The new pack goes to its own work folder, named after the nested pack or the file.
  const QString output = workFile(pack_name.isEmpty() ? QFileInfo(file).fileName() : pack_name);
  ReplaceDialog dialog(before, template_path, text_of(row->name), image_file, output, this);
  QSettings settings;
  dialog.setOwnPalette(settings.value(QStringLiteral("replace/ownPalette"), false).toBool());
  dialog.setTransparency(settings.value(QStringLiteral("replace/transparency"), true).toBool());
  // The pack's readers are closed before the modal dialog.
  pack.close_cursors();
  // A cancelled or unbuilt replacement leaves nothing staged and removes its output file.
  if (dialog.exec() != QDialog::Accepted || !dialog.built()) {
    QFile::remove(output);
    return false;
  }
  settings.setValue(QStringLiteral("replace/ownPalette"), dialog.ownPalette());
  settings.setValue(QStringLiteral("replace/transparency"), dialog.transparency());
  staged_.push_back(Staged{Staged::kPicture, file, text_of(row->name), pack_name, output,
                           QFileInfo(image_file).absoluteFilePath(), dialog.after()});
  updateEdits();
  return true;
}

// Removes only the newest edit, together with the work file it owned; deletes have none.
void MainWindow::undo() {
  if (staged_.empty()) return;
  const Staged last = staged_.back();
  staged_.pop_back();
  if (!last.data.isEmpty()) QFile::remove(last.data);
  updateEdits();
  message(tr("Undone: %1 %2.")
              .arg(last.kind == Staged::kDelete ? tr("delete")
                   : last.kind == Staged::kAdd  ? tr("add")
                                                : tr("replace"),
                   last.entry));
}

QString MainWindow::stagedSummary() const {
  if (staged_.empty()) return tr("No staged edits.");
  QStringList parts;
  for (const Staged& s : staged_) {
    switch (s.kind) {
      case Staged::kAdd:
        parts << tr("add %1").arg(s.entry);
        break;
      case Staged::kDelete:
        parts << tr("delete %1").arg(s.entry);
        break;
      case Staged::kPicture:
        parts << tr("replace %1").arg(s.entry);
        break;
    }
  }
  // The count is given through %n so tr can choose the plural form.
  return tr("%n staged edits: ", nullptr, static_cast<int>(staged_.size())) +
         parts.join(QStringLiteral(", "));
}

// Refreshes the summary and the enabled states. With refill, the list is rebuilt and the selection
// and preview are restored by name; save and a failed save pass false because their lists were
// filled already.
void MainWindow::updateEdits(bool refill) {
  edits_->setText(stagedSummary());
  edits_->setToolTip(stagedSummary());
  const bool any = !staged_.empty();
  undo_button_->setEnabled(any);
  save_button_->setEnabled(any);
  undo_->setEnabled(any);
  save_->setEnabled(any);
  setWindowModified(any);
  if (shown_ != nullptr && refill) {
    const QStringList selected = selectedNames();
    fillList();
    selectEntries(selected);
    showCurrentEntry();
  }
  updateActions();
}

// Replace is enabled when any selected row is a picture row, matched by entry pointer; Add and
// Delete only in an archive file.
void MainWindow::updateActions() {
  const bool pack = shown_ != nullptr && !rows_.empty();
  const bool selected = list_->selectionModel() != nullptr && list_->selectionModel()->hasSelection();
  extract_->setEnabled(pack && selected);
  extract_all_->setEnabled(pack);
  add_->setEnabled(shownIsArchiveFile());
  delete_->setEnabled(shownIsArchiveFile() && selected);
  bool picture = false;
  for (const QModelIndex& index : selected ? list_->selectionModel()->selectedRows(kName) : QModelIndexList())
    for (const bxw::Row& r : rows_)
      picture =
          picture ||
          (r.image && reinterpret_cast<PackEntry*>(index.data(kEntryRole).value<quintptr>()) == r.entry);
  replace_->setEnabled(picture);
}

bool MainWindow::save() {
  if (saving_) return false;
  if (staged_.empty()) return true;
  // Edits are grouped per file, in the order they were staged. A picture edit with no pack
  // replaces the whole file. Any other edit names an entry: for a picture, the nested pack with
  // its rebuilt file; for a delete, empty data. Two replacements in the same pack therefore give
  // two edits of that pack, the later with both pictures.
  std::vector<bxw::FileChange> changes;
  for (const Staged& s : staged_) {
    auto it = std::find_if(changes.begin(), changes.end(),
                           [&](const bxw::FileChange& c) { return text_of(c.path) == s.file; });
    if (it == changes.end()) {
      changes.push_back(bxw::FileChange{s.file.toStdString(), {}, {}});
      it = changes.end() - 1;
    }
    if (s.kind == Staged::kPicture && s.pack.isEmpty())
      it->whole_file = s.data.toStdString();
    else
      it->edits.push_back(bxw::EntryEdit{(s.kind == Staged::kPicture ? s.pack : s.entry).toStdString(),
                                         s.kind == Staged::kDelete ? std::string() : s.data.toStdString()});
  }
  // The thumbnail worker and the open readers must not hold the files while they are rewritten.
  stopThumbnails();
  for (OpenFile& f : files_) f.pack->close_cursors();
  // A large archive takes seconds to rewrite: the window keeps drawing meanwhile, its input held
  // by the progress box (a rewrite stops only whole, so there is nothing to cancel). While the new
  // files go to disk the window already reads them, so that it shows them as soon as they are in
  // place; the worker renames them only once that reading is over.
  saving_ = true;
  std::mutex mutex;
  std::condition_variable changed;
  // The steps run in this order: the worker writes the new files, kWritten; the window reads them
  // and releases them, then sets kRename; the worker renames them into place and ends with kDone.
  enum Step { kWriting, kWritten, kRename, kDone } step = kWriting;
  auto set_step = [&](Step next) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      step = next;
    }
    changed.notify_all();
  };
  std::vector<std::string> ready;
  std::vector<int> replaced;
  bxw::Outcome outcome;
  std::thread worker([&] {
    // ready receives the new files in the same order as changes, one per change, which the sources
    // map below relies on.
    outcome = bxw::save_write(changes, &ready);
    if (outcome.ok) {
      set_step(kWritten);
      outcome = bxw::save_flush(ready);
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [&] { return step == kRename; });
    }
    if (outcome.ok) {
      // A replaced file gives back its cached pages and its space when its last name and
      // descriptor go, for a large archive a good part of a second: held open over the rename,
      // it does so when it is closed after Save has returned.
      for (const bxw::FileChange& c : changes)
        if (const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) replaced.push_back(fd);
      // The old files are held open over the rename; release_ closes them after Save returns.
      outcome = bxw::save_commit(changes, ready);
    }
    set_step(kDone);
  });
  QStringList changed_files;
  for (const bxw::FileChange& c : changes) changed_files << text_of(c.path);
  const QString shown_path = shownPackPath();
  // The edits are taken out of staged_ while saving, so the read-ahead lists the new files with
  // nothing staged; they are put back if the save fails.
  const std::vector<Staged> staged = std::move(staged_);
  staged_.clear();
  bool read_ahead = false;
  {
    // The progress box has no cancel button, a busy range of 0 to 0, and appears only after 400
    // ms.
    QProgressDialog progress(tr("Saving %n file(s)...", nullptr, static_cast<int>(changes.size())), QString(),
                             0, 0, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(400);
    for (;;) {
      // Events are processed for up to 20 ms at a time, then the step is checked, waiting another
      // 10 ms for a change.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::unique_lock<std::mutex> hold(mutex);
      if (step == kDone) break;
      if (step == kWritten) {
        hold.unlock();
        std::map<QString, QString> sources;
        // Each changed path is mapped to its new file, so reloadFiles opens the new content under
        // the path it will have.
        for (std::size_t i = 0; i < changes.size(); ++i)
          sources[changed_files[static_cast<int>(i)]] = text_of(ready[i]);
        reloadFiles(changed_files, shown_path, sources);
        // The thumbnails would read the new files under the names they are leaving.
        stopThumbnails();
        for (OpenFile& f : files_) f.pack->close_cursors();
        read_ahead = true;
        emit savedFilesRead();
        set_step(kRename);
        continue;
      }
      changed.wait_for(hold, std::chrono::milliseconds(10));
    }
  }
  worker.join();
  if (release_.joinable()) release_.join();
  release_ = std::thread([files = std::move(replaced)] {
    for (const int fd : files) ::close(fd);
  });
  saving_ = false;
  if (!outcome.ok) {
    // What the window read ahead is gone with the files that were not saved.
    staged_ = staged;
    if (read_ahead) reloadFiles(changed_files, shown_path, {});
    updateEdits(false);
    message(tr("Nothing was saved: %1").arg(text_of(outcome.reason)), true);
    return false;
  }
  // A new file that could not be read ahead is read again where it now lies.
  bool shown_ahead = read_ahead;
  // After the rename, moved() is called on each saved pack. If any has no root, or the read-ahead
  // did not happen, the files are read again from disk.
  for (OpenFile& f : files_) {
    if (!changed_files.contains(text_of(f.pack->path()))) continue;
    f.pack->moved();
    shown_ahead = shown_ahead && f.pack->root() != nullptr;
  }
  // Thumbnails were stopped for the rename, so the grid starts them again.
  if (!shown_ahead)
    reloadFiles(changed_files, shown_path, {});
  else if (views_->currentIndex() == 1)
    startThumbnails();
  // The list was just filled from the saved files, with nothing staged.
  updateEdits(false);
  message(tr("Saved %n file(s).", nullptr, static_cast<int>(changes.size())));
  return true;
}

// Entry pointers of replaced packs are gone, so the shown block, its rows and every cached
// thumbnail are dropped. Each changed file is opened again, from its new file when sources names
// one, and its branches are removed so they can be found again.
void MainWindow::reloadFiles(const QStringList& changed, const QString& shown_path,
                             const std::map<QString, QString>& sources) {
  shown_ = nullptr;
  shown_file_ = -1;
  rows_.clear();
  thumb_cache_.clear();
  for (OpenFile& f : files_) {
    const QString path = text_of(f.pack->path());
    if (!changed.contains(path)) continue;
    auto pack = std::make_unique<bxw::PackFile>();
    const auto source = sources.find(path);
    pack->open(path.toStdString(), source != sources.end() ? source->second.toStdString() : std::string());
    qDeleteAll(f.item->takeChildren());
    f.item->setData(0, kScannedRole, false);
    f.item->setData(0, kBlockRole,
                    QVariant::fromValue(reinterpret_cast<quintptr>(
                        pack->directory() != nullptr ? pack->directory() : pack->root())));
    f.pack = std::move(pack);
  }
  // The tree is cleared first, so selecting the same item again still emits currentItemChanged.
  tree_->setCurrentItem(nullptr);
  QTreeWidgetItem* current = nullptr;
  // The file whose path begins the shown pack's path is selected again, the last match winning;
  // otherwise the first open file is.
  for (OpenFile& f : files_)
    if (shown_path.startsWith(text_of(f.pack->path()))) current = f.item;
  if (current == nullptr && !files_.empty()) current = files_.front().item;
  if (current != nullptr) {
    // Making the item current shows its block.
    tree_->setCurrentItem(current);
    // When the tree's signal did not show a block, it is shown explicitly.
    if (shown_ == nullptr)
      showBlock(reinterpret_cast<PackEntry*>(current->data(0, kBlockRole).value<quintptr>()),
                current->data(0, kFileRole).toInt());
  }
}

bool MainWindow::extractTo(const QString& folder, const QStringList& entries, int format) {
  // An empty list means every entry. Pictures are written in the chosen format and other entries
  // as stored, with -1; when the pictures fail, the others are not attempted.
  if (shown_ == nullptr || rows_.empty()) return false;
  std::vector<std::string> pictures, others;
  for (const bxw::Row& row : rows_) {
    if (!entries.isEmpty() && !entries.contains(text_of(row.name), Qt::CaseInsensitive)) continue;
    (row.image ? pictures : others).push_back(row.name);
  }
  const std::string pack = shownPackPath().toStdString();
  bxw::Outcome outcome;
  if (!pictures.empty()) outcome = bxw::extract(pack, pictures, format, folder.toStdString());
  if (outcome.ok && !others.empty()) outcome = bxw::extract(pack, others, -1, folder.toStdString());
  files_[static_cast<std::size_t>(shown_file_)].pack->close_cursors();
  if (!outcome.ok) {
    message(tr("Extracting stopped: %1").arg(text_of(outcome.reason)), true);
    return false;
  }
  message(tr("Extracted %n entries to %1.", nullptr, static_cast<int>(pictures.size() + others.size()))
              .arg(folder));
  return true;
}

// Only name-column indexes of rows with an entry count, so each row is taken once. They are
// extracted into a new folder, and every file and subfolder left there becomes a URL of the drag.
QList<QUrl> MainWindow::dragFiles(const QModelIndexList& indexes) {
  QStringList names;
  for (const QModelIndex& index : indexes)
    if (index.column() == kName && index.data(kEntryRole).value<quintptr>() != 0)
      names << index.data().toString();
  if (names.isEmpty()) return {};
  const QString folder = work_->filePath(QStringLiteral("drag-%1").arg(++work_serial_));
  QDir().mkpath(folder);
  if (!extractTo(folder, names, extract_format_)) return {};
  QList<QUrl> urls;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
    urls << QUrl::fromLocalFile(info.absoluteFilePath());
  return urls;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // Drags whose source is this application are refused, so entries dragged out of the window
      // never come back in as additions.
      auto* drag = static_cast<QDropEvent*>(event);
      // Rows dragged out of this window are not dropped back into it.
      if (drag->mimeData()->hasUrls() && drag->source() == nullptr) {
        drag->acceptProposedAction();
        return true;
      }
      return false;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!drop->mimeData()->hasUrls() || drop->source() != nullptr) return false;
      drop->acceptProposedAction();
      const QList<QUrl> urls = drop->mimeData()->urls();
      // The handling is queued, so the drag finishes before any dialog that the drop opens.
      const QPoint pos = drop->position().toPoint();
      // The drop finishes before any dialog opens.
      QMetaObject::invokeMethod(
          this, [this, watched, pos, urls] { handleDrop(watched, pos, urls); }, Qt::QueuedConnection);
      return true;
    }
    default:
      return QMainWindow::eventFilter(watched, event);
  }
}

// A single picture file dropped on a picture row replaces it, matching the name exactly. Other
// drops on the entries of an archive file are staged as additions. Any other drop opens each file.
void MainWindow::handleDrop(QObject* target, const QPoint& pos, const QList<QUrl>& urls) {
  QStringList files;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) files << url.toLocalFile();
  if (files.isEmpty()) return;
  const bool on_entries = target == list_->viewport() || target == grid_->viewport();
  if (on_entries && shown_ != nullptr) {
    QAbstractItemView* view = target == list_->viewport() ? static_cast<QAbstractItemView*>(list_) : grid_;
    const QModelIndex index = view->indexAt(pos);
    if (index.isValid() && files.size() == 1) {
      const QString name = proxy_->index(index.row(), kName).data().toString();
      for (const bxw::Row& row : rows_)
        if (row.image && text_of(row.name) == name && bxw::file_is_picture(files.first().toStdString())) {
          replacePicture(name, files.first());
          return;
        }
    }
    if (shownIsArchiveFile()) {
      stageFiles(files);
      return;
    }
  }
  for (const QString& f : files) openFile(f);
}

void MainWindow::openDialog() {
  const QString folder = QSettings().value(QStringLiteral("folders/open")).toString();
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, tr("Open pack archives or image packs"), folder,
      tr("Packs (*.viv *.big *.fsh *.ssh *.mas *.fst *.qpp *.ppv *.ast *.dat);;All files (*)"));
  // openFile remembers the folder of each file that opens.
  for (const QString& f : chosen) openFile(f);
}

void MainWindow::extractDialog(bool everything) {
  QSettings settings;
  const QString folder = QFileDialog::getExistingDirectory(
      this, everything ? tr("Extract every entry to") : tr("Extract the selected entries to"),
      settings.value(QStringLiteral("folders/extract")).toString());
  if (folder.isEmpty()) return;
  settings.setValue(QStringLiteral("folders/extract"), folder);
  // An empty list asks extractTo for every entry.
  extractTo(folder, everything ? QStringList() : selectedNames(), extract_format_);
}

void MainWindow::addDialog() {
  QSettings settings;
  const QStringList chosen = QFileDialog::getOpenFileNames(
      this, tr("Add files to the archive"), settings.value(QStringLiteral("folders/add")).toString());
  if (chosen.isEmpty()) return;
  settings.setValue(QStringLiteral("folders/add"), QFileInfo(chosen.first()).absolutePath());
  stageFiles(chosen);
}

void MainWindow::replaceDialog() {
  const QStringList names = selectedNames();
  // Replacing needs exactly one selected row.
  if (names.size() != 1) {
    message(tr("Choose one picture to replace."), true);
    return;
  }
  QSettings settings;
  const QString chosen = QFileDialog::getOpenFileName(
      this, tr("Picture to put in place of %1").arg(names.first()),
      settings.value(QStringLiteral("folders/add")).toString(),
      tr("Pictures (*.png *.bmp *.gif *.pcx *.jpg *.jpeg *.lbm *.iff);;All files (*)"));
  if (chosen.isEmpty()) return;
  settings.setValue(QStringLiteral("folders/add"), QFileInfo(chosen).absolutePath());
  replacePicture(names.first(), chosen);
}

void MainWindow::deleteSelected() {
  stageDelete(selectedNames());
}

void MainWindow::showHelp() {
  QDialog dialog(this);
  dialog.setWindowTitle(tr("Braxel help"));
  auto* text = new QTextBrowser;
  text->setOpenExternalLinks(false);
  text->setHtml(tr(
      "<h3>Braxel</h3>"
      "<p>Open pack archives (BIGF, C0FB, FST, MAS, APUK, QPP, compressed archives) and SHPI image packs "
      "with "
      "<b>Ctrl+O</b>, by dropping them on the window, or by naming them when you start "
      "<tt>braxel-window</tt>.</p>"
      "<p>The tree on the left shows the opened files and the packs inside them; double-click an entry to "
      "open it "
      "as a pack. The list shows each entry's size, stored size, compression and position; type in the "
      "filter box "
      "(<b>Ctrl+F</b>) to find entries. Image packs show thumbnails (<b>Ctrl+T</b> switches to the list).</p>"
      "<p><b>Extract</b> (<b>Ctrl+E</b>, or drag entries to your file manager) writes pictures as PNG, or "
      "BMP, GIF "
      "or PCX as chosen in the File menu.</p>"
      "<p><b>Edits</b> are staged until you save: drop a picture on a picture to replace it (you see it "
      "before and "
      "after, and a picture of another size can be scaled to the old one's), drop files on an archive to add "
      "or replace entries, press <b>Delete</b> to delete entries. "
      "<b>Ctrl+Z</b> undoes the last edit, <b>Ctrl+S</b> writes each changed file once; a file is never left "
      "half "
      "written.</p>"
      "<p><b>Ctrl+Q</b> quits; with unsaved edits you are asked first.</p>"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(text);
  layout->addWidget(buttons);
  dialog.resize(520, 420);
  dialog.exec();
}

// Save closes only when the save succeeds, and Cancel keeps the window open. Discard leaves the
// edits unsaved.
bool MainWindow::askToKeepEdits() {
  if (staged_.empty()) return true;
  const auto answer = QMessageBox::question(
      this, tr("Braxel"), tr("%1\n\nSave them before closing?").arg(stagedSummary()),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Cancel) return false;
  if (answer == QMessageBox::Save) return save();
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing is refused while a save runs, since its progress box still processes events.
  if (saving_ || !askToKeepEdits()) {
    event->ignore();
    return;
  }
  stopThumbnails();
  saveSettings();
  event->accept();
}
