// Application rasters: the main loop of the system. framework_initialize hooks the application's
// rasters; each body calls the cyclic functions of all subsystems in a fixed order.
//
// The bodies call through framework_calls, one pointer per cyclic function, which framework.cpp
// fills with the real function of every entry (the raster tests check that none stays empty). A
// null entry is skipped, so that a test can run the bodies with recording fakes for some entries
// and none for the others.
#pragma once

#include <cstdint>

struct FrameworkCalls {
    // Per-index functions, called from several rasters with the index of the calling raster.
    void (*callSimulinkFunc)(uint32_t raster, uint32_t partition);
    void (*gw_raster)(uint32_t rasterIdx);
    void (*CanOut_send_message)(uint32_t rasterIdx);
    void (*xcpSendDAQ)(uint32_t event);
    // Whether the per-index functions above have anything to do for an index.
    uint8_t (*simulink_slotHasFunc)(uint32_t raster);
    uint8_t (*gw_rasterHasLists)(uint32_t rasterIdx);
    uint8_t (*CanOut_rasterHasMessages)(uint32_t rasterIdx);

    // r1ms
    void (*timeserv_MeasTime_1ms)();
    void (*power_rvt_1ms)();
    void (*adc_fifo_1ms)();
    void (*uecu_meas_1ms)();
    void (*rvt_data_1ms)();
    void (*canPoll_1ms)();
    void (*CanIn_supervisor_1ms)();

    // r5ms
    void (*sblk_task_trigger_fast)();

    // r10ms
    void (*timedistr_measdata_10ms)();
    void (*absdiag_intf_10ms)();
    void (*absq9_diag_10ms)();
    void (*iecu_meas_10ms)();
    void (*iusb_meas_10ms)();
    void (*sensor_pwr_10ms)();
    void (*vqscom_dbg_10ms)();
    void (*rvt_data_10ms)();
    void (*eamb_meas_10ms)();
    void (*device_sens_10ms)();
    void (*display_10ms)();
    void (*eventChannels_10ms)();
    void (*ccpmr_10ms)();
    void (*xcpmr_10ms)();
    void (*gw_meas_monitoring)();
    void (*gw_request_timeout)();
    void (*meas_man_10ms)();
    void (*meas_app_check_measconditions)();
    void (*CanOut_event_message)();
    void (*applComm_10ms)();

    // r50ms
    void (*imu_meas_50ms)();

    // r100ms
    void (*led_display)();
    void (*rvt_data_100ms)();
    void (*rev_in_rvt_100ms)();
    void (*pageSetName_100ms)();
    void (*menuTrackdetVars_100ms)();
    void (*vqscom_dbg)();
    void (*meas_fifo_data_update_load_vars)();
    void (*pwmdiag_100ms)();
    void (*adc_rangemon_100ms)();
    void (*ana_100ms)();
    void (*xadc_meas_100ms)();
    void (*adc_diagnostic_100ms)();
    void (*xcp_100ms)();

    // r1000ms
    void (*sblk_task_trigger_slow)();
    void (*gw_meas_1s)();
    void (*magicNumber_collect_1s)();
    void (*SerNet_man_1s)();
    void (*seram_1s)();
    void (*mem_usage_1s)();
    void (*tecu_meas_1s)();
    void (*ltecu_meas_1s)();
    void (*device_sens_1s)();
    void (*cfg_meas_formatInfos_1s)();

    // rLap, rLap_sb_per
    uint32_t (*laptrigger_getLapTimeStamp)();
    void (*meas_man_copy)(uint32_t rasterIdx, uint32_t timestamp);

    // rMeasure
    void (*meas_app_main)();
    void (*meas_app_saveblock)(uint32_t rasterIdx);
    void (*LapOutFra_checkExtLaptrgInit)();
    void (*meas_app_timeout_close)(uint32_t rasterIdx);
    void (*MeasAppStore_checkForFlush)();
    void (*meas_app_calc_recording_rates)();
    void (*meas_fifo_data_syslog)();
    void (*meas_app_check_datatimeout)();
    void (*meas_app_checkFragmentTrigOnUSBEvent)();

    // rEthSend_online, rEthSend_offline
    void (*SerNet_man_sender_online)(uint32_t rasterIdx);
    void (*SerNet_man_flush_online)();
    void (*SerNet_man_sender_offline)(uint32_t rasterIdx);
    void (*SerNet_man_flush_offline)();
};

extern FrameworkCalls framework_calls;

// Hooks "r1ms" .. "Lap" in table order without core binding; 0 as soon as one hook fails.
uint8_t framework_initialize();

// Raster bodies; each takes the table index, which it does not use.
void r1ms(int index);
void r2ms(int index);
void r5ms(int index);
void r10ms(int index);
void r20ms(int index);
void r50ms(int index);
void r100ms(int index);
void r200ms(int index);
void r500ms(int index);
void r1000ms(int index);
void rMeasure(int index);
void rEthSend_online(int index);
void rEthSend_offline(int index);
void rLap(int index);
void rLap_sb_per(int index);
