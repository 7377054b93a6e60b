// Tests of the one check that refuses wells a picture cannot tell apart,
// and of the walks, the search and the checked analyses that use it.
#include "velmstructs/well_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using wellgrid_testing::pixelGrid;

struct Case {
  const char* name;
  GridCoord grid;
  const char* reason;  // "" for a layout that passes
};

// On a 480 x 330 picture: the records of the hangs found before, and sane
// plates at the edges of what passes.
std::vector<Case> cases() {
  const int W = 480, H = 330;
  return {
      {"a 96-well plate", pixelGrid(W, H, 8, 12, 40, 40, 30, 0, 0, 30, 0.6), ""},
      {"turned 30 degrees", pixelGrid(W, H, 8, 12, 100, 40, 26, 15, -15, 26, 0.6), ""},
      {"pitch 2, spots filling it", pixelGrid(W, H, 100, 200, 10, 10, 2, 0, 0, 2, 1.0), ""},
      {"no spot size", pixelGrid(W, H, 8, 12, 40, 40, 30, 0, 0, 30, 0), ""},
      {"one row", pixelGrid(W, H, 1, 12, 40, 40, 30, 0, 0, 0, 0.5), ""},
      {"row vector the column vector reversed", pixelGrid(W, H, 6, 5, 200, 100, 20, 0, -20, 0, 0.5),
       "puts two wells on the same spot"},
      {"row corner on the origin", pixelGrid(W, H, 2, 500, 10, 10, 0.5, 0, 0, 0, 0.5), "on the same spot"},
      {"as many wells as pixels", pixelGrid(W, H, H, W, 0, 0, 1, 0, 0, 1, 0.5), "1 pixels apart"},
      {"a diagonal of one pixel", pixelGrid(W, H, 20, 20, 10, 10, 10, 0, -9, 1, 0.5), "pixels apart"},
      {"rows nearly along the columns", pixelGrid(W, H, 8, 12, 40, 40, 30, 0, 27, 2, 0.5),
       "cells of the grid"},
  };
}

TEST(WellLayout, RefusesWellsThePictureCannotTellApart) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string problem = Velmstructs::wellLayoutProblem(c.grid, 480, 330);
    if (*c.reason)
      EXPECT_NE(problem.find(c.reason), std::string::npos) << "problem: '" << problem << "'";
    else
      EXPECT_EQ(problem, "");
    // The walks and the checked analyses refuse what the check refuses.
    const std::string walk = Velmstructs::wellGridProblem(c.grid, 480, 330);
    EXPECT_EQ(walk.empty(), problem.empty()) << walk;
  }
}

// The search judges the lattice it scores: its row corner is derived from
// the column corner, so a record whose own row corner is absurd is searched
// while a record whose columns crowd into one pixel is refused, at once.
TEST(WellLayout, TheSearchRefusesCrowdedRecordsAndIgnoresTheRowCorner) {
  Velmstructs::Image image = wellgrid_testing::uniformPicture(480, 330, 90, 90, 90);
  GridCoord absurdRow = pixelGrid(480, 330, 8, 12, 40, 40, 30, 0, 0, 30, 0.6);
  absurdRow.rowCornerX = absurdRow.originX;
  absurdRow.rowCornerY = absurdRow.originY;
  EXPECT_EQ(Velmstructs::searchableProblem(absurdRow, 480, 330), "");
  const GridCoord crowded = pixelGrid(480, 330, 330, 480, 0, 0, 1, 0, 0, 1, 0.5);
  EXPECT_NE(Velmstructs::searchableProblem(crowded, 480, 330).find("under one pixel in radius"),
            std::string::npos);
  // Wells 2.3 pixels apart can be walked, but spots of 0.6 pixels in radius cannot be scored.
  const GridCoord fine = pixelGrid(480, 330, 140, 200, 5, 5, 2.33, 0, 0, 2.26, 0.5);
  EXPECT_EQ(Velmstructs::wellLayoutProblem(fine, 480, 330), "");
  EXPECT_NE(Velmstructs::searchableProblem(fine, 480, 330).find("under one pixel"), std::string::npos);
  GridCoord kept = crowded;
  Velmstructs::RandomStream random;
  Velmstructs::SearchOptions options;
  options.trace = nullptr;
  double* map = image.makecolorLinearityMap();
  const Velmstructs::SearchReport report = Velmstructs::searchGrid(image, &kept, map, random, options);
  delete[] map;
  EXPECT_EQ(report.outcome, Velmstructs::SearchOutcome::kNotSearchable);
  EXPECT_EQ(0, std::memcmp(&kept, &crowded, sizeof kept));
}

// Grids side by side pass; the same grid piled up many times does not.
TEST(WellLayout, GridsOfAProfileLieSideBySide) {
  const GridCoord left = pixelGrid(480, 330, 8, 12, 10, 10, 18, 0, 0, 18, 0.6);
  const GridCoord right = pixelGrid(480, 330, 8, 12, 250, 10, 18, 0, 0, 18, 0.6);
  const GridCoord sideBySide[] = {left, right};
  EXPECT_EQ(Velmstructs::profileLayoutProblem(sideBySide, 2, 480, 330), "");
  const std::vector<GridCoord> piled(40, left);
  EXPECT_NE(Velmstructs::profileLayoutProblem(piled.data(), 40, 480, 330).find("cover the picture"),
            std::string::npos);
  // A record far larger than the picture counts the picture once.
  GridCoord huge = left;
  huge.colCornerX = 1e6;
  huge.rowCornerY = 1e6;
  const GridCoord withHuge[] = {huge, left, right};
  EXPECT_EQ(Velmstructs::profileLayoutProblem(withHuge, 3, 480, 330), "");
}

}  // namespace
