// Player face photos: "-face" finds the installed game edition, builds the image packs of each
// face number from its pictures in the current folder (deriving a missing small photo from the
// large one) and adds them to the game's face and photo archives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "braxel/cli/console/console.h"
#include "braxel/image/imagefile.h"

// Crops a large photo (any decoded picture) to the face it shows and scales it to width x height;
// gives a true-colour picture, or false when the picture leaves no box to crop.
bool derive_small_photo(const ShapeImage& large, int width, int height, ShapeImage* small);

// The game edition installed below a base folder, found by its face archive.
struct FaceEdition {
  int year = 0;         // 98, 99, 2000 or 2001
  std::string root;     // the base folder, ending in a separator
  std::string folder;   // of the face archive, below root
  std::string archive;  // the face archive's file name
};

// False when the base folder holds none of the editions' face archives.
bool face_find_edition(const char* base, FaceEdition* edition);

// Kinds of face picture.
inline constexpr int kFaceGame = 0;
inline constexpr int kFaceLarge = 1;
inline constexpr int kFaceSmall = 2;

// One face number's picture files by kind; an empty path is no picture.
struct FacePictures {
  long number = 0;
  std::string picture[3];
};

// The archives the pictures go into: 1 the face archive, 2 the large photos, 4 the small photos
// (made from the large photo when there is no small one). Editions 2000 and 2001 take no game face.
int face_picture_mask(const std::vector<FacePictures>& faces, int year);

// An install of face pictures in two steps, so that nothing of the game changes before everything
// is ready. Errors are the console's fatal errors (console_catch_fatal turns them into a message).
class FaceInstall {
 public:
  FaceInstall() = default;
  FaceInstall(const FaceInstall&) = delete;
  FaceInstall& operator=(const FaceInstall&) = delete;
  // Removes the new archives that were made ready but not put in place.
  ~FaceInstall();

  // Builds the image packs of the pictures in a private work folder, printing what the "-face"
  // command prints; with prepare_archives, also writes each archive anew beside the old one.
  void build(const FaceEdition& edition, const std::vector<FacePictures>& faces, int transparency,
             bool prepare_archives);
  // Puts the archives made ready in place, each with one rename.
  void commit();
  // The picture of one kind for a face as the pack built for it holds it (indexed, in the colours
  // the game will show); false when build made no such pack.
  bool picture(int kind, long number, ShapeImage* picture) const;

 private:
  struct Ready {
    std::string archive;
    std::string temp;
  };
  FaceEdition edition_;
  std::unique_ptr<WorkFolder> work_;
  std::vector<std::string> packs_[3];
  std::vector<Ready> ready_;
};

// "-face": the game's base folder, then the face numbers. Gives the run's exit status.
int face_command(const char* base, char* const* numbers, int count, int transparency);
