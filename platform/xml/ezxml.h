// Small XML document parser over expat: the whole document becomes a tree of elements with their
// attributes and text, which the reader then walks freely (the model loader's parser).
//
// Limits keep a hostile document from exhausting memory: nesting depth, the length of one
// attribute text and the number of elements are bounded; a document beyond them is refused like a
// malformed one, with a message that says why.
#pragma once

#include <cstddef>

struct ezxml;
using ezxml_t = ezxml*;

struct ezxml {
    char* name;
    char** attr;  // name, value, name, value, ..., nullptr
    char* txt;    // the element's character data (never null)
    ezxml_t parent;
    ezxml_t child;    // first child element
    ezxml_t ordered;  // next sibling element in document order
    ezxml_t next;     // next sibling element with the same tag
};

inline constexpr size_t EZXML_MAX_DEPTH = 128;
inline constexpr size_t EZXML_MAX_ATTR_LEN = 65535;
inline constexpr size_t EZXML_MAX_ELEMENTS = 1000000;

// Parses a copy of [text, text + length): the root element, or nullptr with the reason (and its
// line) in err when the document is malformed or beyond the limits.
ezxml_t ezxml_parse_str(const char* text, size_t length, char* err, size_t err_size);
// The first child element with this tag, or (tag null) the first child element.
ezxml_t ezxml_child(ezxml_t xml, const char* tag);
// The next sibling with the same tag.
ezxml_t ezxml_next(ezxml_t xml);
// The next sibling element in document order.
ezxml_t ezxml_ordered(ezxml_t xml);
// The attribute's text or nullptr.
const char* ezxml_attr(ezxml_t xml, const char* name);
const char* ezxml_txt(ezxml_t xml);
const char* ezxml_name(ezxml_t xml);
// Frees the whole tree (given its root; the tree's nodes and texts are kept together and go at
// once).
void ezxml_free(ezxml_t xml);
