// XML pull parser over expat.
//
// expat pushes its events; this parser runs expat once over the whole text given to
// xppSetStringInput, records the events and then hands them out one at a time. Going back
// (xppRewind, xppSeekPosition) replays the record and never parses the text again.
//
// Events: start tag, text (one event per run of character data between two tags), end tag, end of
// document, error (the last event when expat stops on malformed input). An empty-element tag is
// one start tag with xppIsEmptyElementTag() true and no end tag of its own. Depth: the root's
// start tag is at depth 1; an end tag reports the depth of its start tag; a text at the depth of
// its enclosing element. Lines and columns count from 1 and give the start of the event (for an
// error, where expat stopped).
#pragma once

struct XppParser;
using XPP_ID = XppParser*;

inline constexpr int XPP_START_TAG = 0;
inline constexpr int XPP_TEXT = 1;
inline constexpr int XPP_END_TAG = 2;
inline constexpr int XPP_END_DOCUMENT = 3;
inline constexpr int XPP_ERROR = -1;

// nullptr when the parser cannot be allocated.
XPP_ID xppCreate();
void xppDestroy(XPP_ID parser);
// Parses the zero-terminated text (the caller keeps it alive while the parser reads it) and
// positions before the first event. 0 on success, -1 for a null argument or a text too long to
// record.
int xppSetStringInput(XPP_ID parser, const char* text);
// Steps to the next event and returns its type; stays on the end of document or the error.
int xppNext(XPP_ID parser);
int xppGetEventType(XPP_ID parser);
// Name of the current start or end tag ("" for other events). Names and attribute texts stay
// valid until the next xppSetStringInput or xppDestroy.
const char* xppGetName(XPP_ID parser);
bool xppIsEmptyElementTag(XPP_ID parser);
// Attributes of the current start tag (0 for other events).
int xppGetAttributeCount(XPP_ID parser);
const char* xppGetAttributeName(XPP_ID parser, int index);
const char* xppGetAttributeValue(XPP_ID parser, int index);
int xppGetLineNumber(XPP_ID parser);
int xppGetColumnNumber(XPP_ID parser);
int xppGetDepth(XPP_ID parser);
// expat's reason for the error event ("" when there is none).
const char* xppGetErrorString(XPP_ID parser);

// Back to the position before the first event.
void xppRewind(XPP_ID parser);
// Moves to the first event that starts at this line and column and returns its type; -2 (and
// the position unchanged) when no event starts there.
int xppSeekPosition(XPP_ID parser, int line, int column);
