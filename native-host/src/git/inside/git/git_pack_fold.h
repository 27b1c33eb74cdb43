// The small packs that pages leave in objects/pack, folded into one once
// there are enough of them that every lookup's walk through the packs costs
// more than the pack saved: each page's objects go in a pack of their own
// (git_loose_objects.h), and git folds packs only from the user's own git
// commands, which a user of the browser alone never runs.
//
// Only packs of whole objects (no deltas, so that their entries can be
// taken over as they are), small, and neither kept (".keep"), cruft
// (".mtimes"), a promisor's nor one with a bitmap are folded, none at all
// beside a multi-pack-index (which names packs), smallest first, and of
// them only those no more than twice as large as all the smaller ones
// together: an earlier fold grown large is folded again only once as much
// is new. As durably as git's repack: the
// new pack and its index are flushed, named, and their directory flushed,
// before any of the old packs goes; a fold stopped anywhere leaves every
// object in a pack at least. Two hosts folding at once each remove only the
// packs whose objects their own new pack holds.
#pragma once

#include <cstddef>
#include <string>

#include "status.h"

namespace lindenmoor {

// How many small packs make a fold (fewer where the repository takes fewer
// packs), and the largest pack that counts as small, whose bytes the fold
// holds in memory.
inline constexpr size_t kPacksToFold = 8;
inline constexpr size_t kLargestFoldedPack = 8u << 20;

// Folds the small packs of packDirectory ("objects/pack") into one when
// at least atLeast of them (two at the least) are to be folded; shared is
// core.sharedRepository. Sets *folded (when given) to how many packs went
// into the new one.
Status foldSmallPacks(const std::string& packDirectory, int shared, size_t atLeast,
                      size_t* folded = nullptr);

}  // namespace lindenmoor
