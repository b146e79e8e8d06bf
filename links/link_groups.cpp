/*
 * Groups served entries that can share a connection, the lowest index owning each group.
 * BuildLinkGroups writes Devs[].Link and members together, and the lookups read both, so they
 * reflect its last run. LinkMembers returns references into these static tables, and a rebuild
 * clears the shared ones.
 */
#include "links/link_groups.h"

#include <algorithm>
#include <array>

#include "tables/arrays_vars.h"

namespace {
// members[i]: the entries on slot i's connection when it carries a shared one; empty otherwise
std::array<std::vector<int>, kTableSize> members;
// alone[i]: slot i by itself
const std::array<std::vector<int>, kTableSize> alone = [] {
  std::array<std::vector<int>, kTableSize> single;
  for (int i = 0; i < kTableSize; ++i) single[static_cast<size_t>(i)] = {i};
  return single;
}();
}  // namespace

void BuildLinkGroups() {
  for (int i = 0; i < kTableSize; ++i) {
    members[static_cast<size_t>(i)].clear();
    Devs[i].Link = -1;
  }
  if (SharedLinks != 1) return;
  for (int i = 0; i <= kLastDevice; ++i) {
    // Entries claimed by an earlier owner are skipped: if 2, 5 and 7 match, 2 owns {2, 5, 7}.
    if (!IsServed(i) || Devs[i].Link >= 0) continue;
    std::vector<int> group{i};
    for (int j = i + 1; j <= kLastDevice; ++j)
      if (IsServed(j) && Devs[j].Link < 0 && SameLinkKey(i, j)) group.push_back(j);
    // A lone entry keeps Link at -1 and still carries its own connection.
    if (group.size() < 2) continue;
    for (int j : group) Devs[j].Link = i;
    members[static_cast<size_t>(i)] = std::move(group);
  }
}

const std::vector<int>& LinkMembers(int owner) {
  const auto at = static_cast<size_t>(owner);
  // An entry riding on another's connection gets only itself.
  if (Devs[owner].Link == owner && !members[at].empty()) return members[at];
  return alone[at];
}

bool CarriesLink(int index) { return Devs[index].Link < 0 || Devs[index].Link == index; }

int ConnectDelayOf(int owner) {
  int delay = 0;
  for (int i : LinkMembers(owner)) delay = std::max(delay, static_cast<int>(Devs[i].ConnectDelay));
  return delay;
}

bool SameLinkKey(int a, int b) {
  return Devs[a].IP == Devs[b].IP && Devs[a].Port == Devs[b].Port && Devs[a].Rtu == Devs[b].Rtu;
}
