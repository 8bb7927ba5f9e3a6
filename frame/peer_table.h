// Peer tables: the tables of function pointers through which a lower module calls a higher one,
// filled by the start-up. Each table is described once, by a member list macro beside its struct
// (NAME_PEERS_MEMBERS(X)) whose entries are X(ret, name, params): a pointer to a function
// `ret name params`. The struct declares its members from the list, and the completeness check
// of the start-up walks the same list, so a member added to the list is checked with the others.
// A list with an array of pointers takes a second macro, XN(ret, name, params, n).
#pragma once

// A member: null until the start-up fills it.
#define PEER_MEMBER(ret, name, params) ret(*name) params = nullptr;
// n members by index, all null.
#define PEER_MEMBER_N(ret, name, params, n) ret(*name[n]) params = {};
