// The telemetry measurement m02 as telemetry sees it: its blocks as the telemetry channel table
// and its telemetry parameters as telemetry's configuration.
#pragma once

struct meas_app_meas_t;
struct meas_app_block_t;

// Builds the channel table from the slot's TELE blocks (consecutive blocks of one group form one
// table entry). Returns 0 when no memory was left for the entries.
int meas_app_tele_fill(meas_app_meas_t& m);
// Starts telemetry with the slot's configuration; 1 when frame telemetry was set up.
int meas_app_tele_start(const meas_app_meas_t& m);
// Empties the channel table and releases its entries (the slot goes away).
void meas_app_tele_clear();
// Takes the block's newest sample away from telemetry before its buffer goes.
void meas_app_tele_detach(meas_app_block_t* b);
