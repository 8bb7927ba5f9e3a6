// CAN configuration bring-up: chooses the source of the CAN input and output configuration
// (calibration objects, or "cfg:/CAN.xml" when CfgMat_CanVersion is 5 or more), reads the file
// in the task "canIOini", compiles both directions and reports the set-up done to the
// measurement server, exactly once on every path.
#pragma once

#include <cstdint>

void can_rvt_ini();
void can_rvt_init_task();
// The whole file as a zero-terminated text (free() it), or nullptr when it does not exist.
char* Can_Xml_Load(const char* path);
// 0, or -1 after a parse error (logged); what was read before the error stays in the tables.
int XmlCanIOParse(const char* text);
