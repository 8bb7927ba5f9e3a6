// Reading display.xml: the helpers the derived elements (alarms, menu entries) share with the
// display's own reader.
#pragma once

#include "frame/xml_reader.h"

class DisplayData;

// The next child of the element being read (false at its end tag), skipping an element whose
// start tag is current, and a channel tag (null for one of address 0).
bool displayXml_nextChild(XmlScan* scan, XmlTok_t* tok);
void displayXml_skipElement(XmlScan* scan, XmlTok_t* tok);
DisplayData* displayXml_readChannel(XmlScan* scan);
