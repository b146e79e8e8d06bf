#pragma once
// Connections shared by several entries (Shared_Links=1): entries with the same host, port
// and protocol send their requests over one connection, one at a time.

#include <vector>

// Groups the served entries by connection from the loaded configuration: with sharing on,
// each group's first entry carries the connection for all of them (Devs[].Link). Run at
// start, once the configuration is loaded and before any link is made.
void BuildLinkGroups();
// The entries whose requests go over slot `owner`'s connection, in ascending order: `owner`
// alone unless it carries a shared one.
const std::vector<int>& LinkMembers(int owner);
// Whether slot `index` carries a connection: served and not riding on another entry's.
bool CarriesLink(int index);
// The longest Connect_Delay of the entries on slot `owner`'s connection, in ms.
int ConnectDelayOf(int owner);
// Whether entries `a` and `b` go over one connection when they share (Shared_Links=1): the
// same host as written (letter case counts), the same TCP-Port as read (all of it, not only
// the low 16 bits the socket uses) and the same protocol. The grouping above asks this, and
// so does the configuration check.
bool SameLinkKey(int a, int b);
