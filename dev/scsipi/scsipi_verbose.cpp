// The "scsiverbose" module: the standard texts of the sense keys and of
// the additional sense codes (SPC with the MMC and SSC additions), and the
// decoded multi-line sense report that replaces the one-line report while
// the module is active.

#include "dev/scsipi/scsipiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

extern "C" {

// Turns SCSI sense data into readable text while the module is loaded. On load, scsiverbose_modcmd
// saves two global print hooks and points them at the functions here; on unload it puts the saved
// ones back. A report starts in scsipi_print_sense_real, which prints the device address and the
// CDB, then hands the sense bytes through the data hook to scsipi_print_sense_data_real. That
// function picks the key text from sense_keys by index and gets the code text from asc2ascii,
// which scans adesc up to its null-text row. INIT has to come before FINI, since the saved
// pointers hold nothing until then.
const char* const sense_keys[16] = {
    "No Additional Sense", "Recovered Error", "Not Ready",       "Media Error",
    "Hardware Error",      "Illegal Request", "Unit Attention",  "Write Protected",
    "Blank Check",         "Vendor Unique",   "Copy Aborted",    "Aborted Command",
    "Equal Error",         "Volume Overflow", "Miscompare Error", "Reserved",
};

// Ordered by ASC, then ASCQ; the end row has no text.
const struct scsi_asq_desc adesc[] = {
    {0x00, 0x00, "No Additional Sense Information"},
    {0x00, 0x01, "Filemark Detected"},
    {0x00, 0x02, "End-Of-Partition/Medium Detected"},
    {0x00, 0x03, "Setmark Detected"},
    {0x00, 0x04, "Beginning-Of-Partition/Medium Detected"},
    {0x00, 0x05, "End-Of-Data Detected"},
    {0x00, 0x06, "I/O Process Terminated"},
    {0x00, 0x11, "Audio Play Operation In Progress"},
    {0x00, 0x12, "Audio Play Operation Paused"},
    {0x00, 0x13, "Audio Play Operation Successfully Completed"},
    {0x00, 0x14, "Audio Play Operation Stopped Due to Error"},
    {0x00, 0x15, "No Current Audio Status To Return"},
    {0x00, 0x16, "Operation In Progress"},
    {0x00, 0x17, "Cleaning Requested"},
    {0x00, 0x18, "Erase Operation In Progress"},
    {0x00, 0x19, "Locate Operation In Progress"},
    {0x00, 0x1a, "Rewind Operation In Progress"},
    {0x00, 0x1b, "Set Capacity Operation In Progress"},
    {0x00, 0x1c, "Verify Operation In Progress"},
    {0x01, 0x00, "No Index/Sector Signal"},
    {0x02, 0x00, "No Seek Complete"},
    {0x03, 0x00, "Peripheral Device Write Fault"},
    {0x03, 0x01, "No Write Current"},
    {0x03, 0x02, "Excessive Write Errors"},
    {0x04, 0x00, "Logical Unit Not Ready, Cause Not Reportable"},
    {0x04, 0x01, "Logical Unit Is in Process Of Becoming Ready"},
    {0x04, 0x02, "Logical Unit Not Ready, Initialization Command Required"},
    {0x04, 0x03, "Logical Unit Not Ready, Manual Intervention Required"},
    {0x04, 0x04, "Logical Unit Not Ready, Format In Progress"},
    {0x04, 0x05, "Logical Unit Not Ready, Rebuild In Progress"},
    {0x04, 0x06, "Logical Unit Not Ready, Recalculation In Progress"},
    {0x04, 0x07, "Logical Unit Not Ready, Operation In Progress"},
    {0x04, 0x08, "Logical Unit Not Ready, Long Write In Progress"},
    {0x04, 0x09, "Logical Unit Not Ready, Self-Test In Progress"},
    {0x04, 0x0a, "Logical Unit Not Accessible, Asymmetric Access State Transition"},
    {0x04, 0x0b, "Logical Unit Not Accessible, Target Port In Standby State"},
    {0x04, 0x0c, "Logical Unit Not Accessible, Target Port In Unavailable State"},
    {0x04, 0x10, "Logical Unit Not Ready, Auxiliary Memory Not Accessible"},
    {0x05, 0x00, "Logical Unit Does Not Respond To Selection"},
    {0x06, 0x00, "No Reference Position Found"},
    {0x07, 0x00, "Multiple Peripheral Devices Selected"},
    {0x08, 0x00, "Logical Unit Communication Failure"},
    {0x08, 0x01, "Logical Unit Communication Timeout"},
    {0x08, 0x02, "Logical Unit Communication Parity Error"},
    {0x08, 0x03, "Logical Unit Communication CRC Error (Ultra-DMA/32)"},
    {0x08, 0x04, "Unreachable Copy Target"},
    {0x09, 0x00, "Track Following Error"},
    {0x09, 0x01, "Tracking Servo Failure"},
    {0x09, 0x02, "Focus Servo Failure"},
    {0x09, 0x03, "Spindle Servo Failure"},
    {0x09, 0x04, "Head Select Fault"},
    {0x0a, 0x00, "Error Log Overflow"},
    {0x0b, 0x00, "Warning"},
    {0x0b, 0x01, "Warning - Specified Temperature Exceeded"},
    {0x0b, 0x02, "Warning - Enclosure Degraded"},
    {0x0b, 0x03, "Warning - Background Self-Test Failed"},
    {0x0b, 0x04, "Warning - Background Pre-Scan Detected Medium Error"},
    {0x0b, 0x05, "Warning - Background Medium Scan Detected Medium Error"},
    {0x0c, 0x00, "Write Error"},
    {0x0c, 0x01, "Write Error - Recovered With Auto Reallocation"},
    {0x0c, 0x02, "Write Error - Auto Reallocation Failed"},
    {0x0c, 0x03, "Write Error - Recommend Reassignment"},
    {0x0c, 0x04, "Compression Check Miscompare Error"},
    {0x0c, 0x05, "Data Expansion Occurred During Compression"},
    {0x0c, 0x06, "Block Not Compressible"},
    {0x0c, 0x07, "Write Error - Recovery Needed"},
    {0x0c, 0x08, "Write Error - Recovery Failed"},
    {0x0c, 0x09, "Write Error - Loss Of Streaming"},
    {0x0c, 0x0a, "Write Error - Padding Blocks Added"},
    {0x0c, 0x0b, "Auxiliary Memory Write Error"},
    {0x0c, 0x0c, "Write Error - Unexpected Unsolicited Data"},
    {0x0c, 0x0d, "Write Error - Not Enough Unsolicited Data"},
    {0x0d, 0x00, "Error Detected By Third Party Temporary Initiator"},
    {0x0d, 0x01, "Third Party Device Failure"},
    {0x0d, 0x02, "Copy Target Device Not Reachable"},
    {0x0d, 0x03, "Incorrect Copy Target Device Type"},
    {0x0d, 0x04, "Copy Target Device Data Underrun"},
    {0x0d, 0x05, "Copy Target Device Data Overrun"},
    {0x0e, 0x00, "Invalid Information Unit"},
    {0x0e, 0x01, "Information Unit Too Short"},
    {0x0e, 0x02, "Information Unit Too Long"},
    {0x10, 0x00, "ID CRC Or ECC Error"},
    {0x10, 0x01, "Logical Block Guard Check Failed"},
    {0x10, 0x02, "Logical Block Application Tag Check Failed"},
    {0x10, 0x03, "Logical Block Reference Tag Check Failed"},
    {0x11, 0x00, "Unrecovered Read Error"},
    {0x11, 0x01, "Read Retries Exhausted"},
    {0x11, 0x02, "Error Too Long To Correct"},
    {0x11, 0x03, "Multiple Read Errors"},
    {0x11, 0x04, "Unrecovered Read Error - Auto Reallocate Failed"},
    {0x11, 0x05, "L-EC Uncorrectable Error"},
    {0x11, 0x06, "CIRC Unrecovered Error"},
    {0x11, 0x07, "Data Re-synchronization Error"},
    {0x11, 0x08, "Incomplete Block Read"},
    {0x11, 0x09, "No Gap Found"},
    {0x11, 0x0a, "Miscorrected Error"},
    {0x11, 0x0b, "Unrecovered Read Error - Recommend Reassignment"},
    {0x11, 0x0c, "Unrecovered Read Error - Recommend Rewrite The Data"},
    {0x11, 0x0d, "De-Compression CRC Error"},
    {0x11, 0x0e, "Cannot Decompress Using Declared Algorithm"},
    {0x11, 0x0f, "Error Reading UPC/EAN Number"},
    {0x11, 0x10, "Error Reading ISRC Number"},
    {0x11, 0x11, "Read Error - Loss Of Streaming"},
    {0x11, 0x12, "Auxiliary Memory Read Error"},
    {0x11, 0x13, "Read Error - Failed Retransmission Request"},
    {0x12, 0x00, "Address Mark Not Found for ID Field"},
    {0x13, 0x00, "Address Mark Not Found for Data Field"},
    {0x14, 0x00, "Recorded Entity Not Found"},
    {0x14, 0x01, "Record Not Found"},
    {0x14, 0x02, "Filemark or Setmark Not Found"},
    {0x14, 0x03, "End-Of-Data Not Found"},
    {0x14, 0x04, "Block Sequence Error"},
    {0x14, 0x05, "Record Not Found - Recommend Reassignment"},
    {0x14, 0x06, "Record Not Found - Data Auto-Reallocated"},
    {0x14, 0x07, "Locate Operation Failure"},
    {0x15, 0x00, "Random Positioning Error"},
    {0x15, 0x01, "Mechanical Positioning Error"},
    {0x15, 0x02, "Positioning Error Detected By Read of Medium"},
    {0x16, 0x00, "Data Synchronization Mark Error"},
    {0x16, 0x01, "Data Sync Error - Data Rewritten"},
    {0x16, 0x02, "Data Sync Error - Recommend Rewrite"},
    {0x16, 0x03, "Data Sync Error - Data Auto-Reallocated"},
    {0x16, 0x04, "Data Sync Error - Recommend Reassignment"},
    {0x17, 0x00, "Recovered Data With No Error Correction Applied"},
    {0x17, 0x01, "Recovered Data With Retries"},
    {0x17, 0x02, "Recovered Data With Positive Head Offset"},
    {0x17, 0x03, "Recovered Data With Negative Head Offset"},
    {0x17, 0x04, "Recovered Data With Retries and/or CIRC Applied"},
    {0x17, 0x05, "Recovered Data Using Previous Sector ID"},
    {0x17, 0x06, "Recovered Data Without ECC - Data Auto-Reallocated"},
    {0x17, 0x07, "Recovered Data Without ECC - Recommend Reassignment"},
    {0x17, 0x08, "Recovered Data Without ECC - Recommend Rewrite"},
    {0x17, 0x09, "Recovered Data Without ECC - Data Rewritten"},
    {0x18, 0x00, "Recovered Data With Error Correction Applied"},
    {0x18, 0x01, "Recovered Data With Error Correction & Retries Applied"},
    {0x18, 0x02, "Recovered Data - Data Auto-Reallocated"},
    {0x18, 0x03, "Recovered Data With CIRC"},
    {0x18, 0x04, "Recovered Data With L-EC"},
    {0x18, 0x05, "Recovered Data - Recommend Reassignment"},
    {0x18, 0x06, "Recovered Data - Recommend Rewrite"},
    {0x18, 0x07, "Recovered Data With ECC - Data Rewritten"},
    {0x18, 0x08, "Recovered Data With Linking"},
    {0x19, 0x00, "Defect List Error"},
    {0x19, 0x01, "Defect List Not Available"},
    {0x19, 0x02, "Defect List Error in Primary List"},
    {0x19, 0x03, "Defect List Error in Grown List"},
    {0x1a, 0x00, "Parameter List Length Error"},
    {0x1b, 0x00, "Synchronous Data Transfer Error"},
    {0x1c, 0x00, "Defect List Not Found"},
    {0x1c, 0x01, "Primary Defect List Not Found"},
    {0x1c, 0x02, "Grown Defect List Not Found"},
    {0x1d, 0x00, "Miscompare During Verify Operation"},
    {0x1e, 0x00, "Recovered ID with ECC"},
    {0x1f, 0x00, "Partial Defect List Transfer"},
    {0x20, 0x00, "Invalid Command Operation Code"},
    {0x20, 0x01, "Access Denied - Initiator Pending-Enrolled"},
    {0x20, 0x02, "Access Denied - No Access Rights"},
    {0x20, 0x03, "Access Denied - Invalid Mgmt ID Key"},
    {0x20, 0x04, "Illegal Command While In Write Capable State"},
    {0x20, 0x06, "Illegal Command While In Explicit Address Mode"},
    {0x20, 0x07, "Illegal Command While In Implicit Address Mode"},
    {0x20, 0x08, "Access Denied - Enrollment Conflict"},
    {0x20, 0x09, "Access Denied - Invalid LU Identifier"},
    {0x20, 0x0a, "Access Denied - Invalid Proxy Token"},
    {0x20, 0x0b, "Access Denied - ACL LUN Conflict"},
    {0x21, 0x00, "Logical Block Address Out of Range"},
    {0x21, 0x01, "Invalid Element Address"},
    {0x21, 0x02, "Invalid Address For Write"},
    {0x21, 0x03, "Invalid Write Crossing Layer Jump"},
    {0x22, 0x00, "Illegal Function (Should 20 00, 24 00, or 26 00)"},
    {0x24, 0x00, "Illegal Field in CDB"},
    {0x24, 0x01, "CDB Decryption Error"},
    {0x25, 0x00, "Logical Unit Not Supported"},
    {0x26, 0x00, "Invalid Field In Parameter List"},
    {0x26, 0x01, "Parameter Not Supported"},
    {0x26, 0x02, "Parameter Value Invalid"},
    {0x26, 0x03, "Threshold Parameters Not Supported"},
    {0x26, 0x04, "Invalid Release Of Persistent Reservation"},
    {0x26, 0x05, "Data Decryption Error"},
    {0x26, 0x06, "Too Many Target Descriptors"},
    {0x26, 0x07, "Unsupported Target Descriptor Type Code"},
    {0x26, 0x08, "Too Many Segment Descriptors"},
    {0x26, 0x09, "Unsupported Segment Descriptor Type Code"},
    {0x26, 0x0a, "Unexpected Inexact Segment"},
    {0x26, 0x0b, "Inline Data Length Exceeded"},
    {0x26, 0x0c, "Invalid Operation For Copy Source Or Destination"},
    {0x26, 0x0d, "Copy Segment Granularity Violation"},
    {0x27, 0x00, "Write Protected"},
    {0x27, 0x01, "Hardware Write Protected"},
    {0x27, 0x02, "Logical Unit Software Write Protected"},
    {0x27, 0x03, "Associated Write Protect"},
    {0x27, 0x04, "Persistent Write Protect"},
    {0x27, 0x05, "Permanent Write Protect"},
    {0x27, 0x06, "Conditional Write Protect"},
    {0x28, 0x00, "Not Ready To Ready Transition, Medium May Have Changed"},
    {0x28, 0x01, "Import Or Export Element Accessed"},
    {0x29, 0x00, "Power On, Reset, or Bus Device Reset Occurred"},
    {0x29, 0x01, "Power On Occurred"},
    {0x29, 0x02, "SCSI Bus Reset Occurred"},
    {0x29, 0x03, "Bus Device Reset Function Occurred"},
    {0x29, 0x04, "Device Internal Reset"},
    {0x29, 0x05, "Transceiver Mode Changed to Single-ended"},
    {0x29, 0x06, "Transceiver Mode Changed to LVD"},
    {0x29, 0x07, "I_T Nexus Loss Occurred"},
    {0x2a, 0x00, "Parameters Changed"},
    {0x2a, 0x01, "Mode Parameters Changed"},
    {0x2a, 0x02, "Log Parameters Changed"},
    {0x2a, 0x03, "Reservations Preempted"},
    {0x2a, 0x04, "Reservations Released"},
    {0x2a, 0x05, "Registrations Preempted"},
    {0x2a, 0x06, "Asymmetric Access State Changed"},
    {0x2a, 0x07, "Implicit Asymmetric Access State Transition Failed"},
    {0x2a, 0x08, "Priority Changed"},
    {0x2a, 0x09, "Capacity Data Has Changed"},
    {0x2b, 0x00, "Copy Cannot Execute Since Host Cannot Disconnect"},
    {0x2c, 0x00, "Command Sequence Error"},
    {0x2c, 0x01, "Too Many Windows Specified"},
    {0x2c, 0x02, "Invalid Combination of Windows Specified"},
    {0x2c, 0x03, "Current Program Area Is Not Empty"},
    {0x2c, 0x04, "Current Program Area Is Empty"},
    {0x2c, 0x05, "Illegal Power Condition Request"},
    {0x2c, 0x06, "Persistent Prevent Conflict"},
    {0x2c, 0x07, "Previous Busy Status"},
    {0x2c, 0x08, "Previous Task Set Full Status"},
    {0x2c, 0x09, "Previous Reservation Conflict Status"},
    {0x2d, 0x00, "Overwrite Error On Update In Place"},
    {0x2e, 0x00, "Insufficient Time For Operation"},
    {0x2f, 0x00, "Commands Cleared By Another Initiator"},
    {0x30, 0x00, "Incompatible Medium Installed"},
    {0x30, 0x01, "Cannot Read Medium - Unknown Format"},
    {0x30, 0x02, "Cannot Read Medium - Incompatible Format"},
    {0x30, 0x03, "Cleaning Cartridge Installed"},
    {0x30, 0x04, "Cannot Write Medium - Unknown Format"},
    {0x30, 0x05, "Cannot Write Medium - Incompatible Format"},
    {0x30, 0x06, "Cannot Format Medium - Incompatible Medium"},
    {0x30, 0x07, "Cleaning Failure"},
    {0x30, 0x08, "Cannot Write - Application Code Mismatch"},
    {0x30, 0x09, "Current Session Not Fixated For Append"},
    {0x30, 0x0a, "Cleaning Request Rejected"},
    {0x30, 0x10, "Medium Not Formatted"},
    {0x30, 0x11, "Incompatible Volume Type"},
    {0x30, 0x12, "Incompatible Volume Qualifier"},
    {0x31, 0x00, "Medium Format Corrupted"},
    {0x31, 0x01, "Format Command Failed"},
    {0x31, 0x02, "Zoned Formatting Failed Due To Spare Linking"},
    {0x32, 0x00, "No Defect Spare Location Available"},
    {0x32, 0x01, "Defect List Update Failure"},
    {0x33, 0x00, "Tape Length Error"},
    {0x34, 0x00, "Enclosure Failure"},
    {0x35, 0x00, "Enclosure Services Failure"},
    {0x35, 0x01, "Unsupported Enclosure Function"},
    {0x35, 0x02, "Enclosure Services Unavailable"},
    {0x35, 0x03, "Enclosure Services Transfer Failure"},
    {0x35, 0x04, "Enclosure Services Transfer Refused"},
    {0x36, 0x00, "Ribbon, Ink, or Toner Failure"},
    {0x37, 0x00, "Rounded Parameter"},
    {0x38, 0x00, "Event Status Notification"},
    {0x38, 0x02, "ESN - Power Management Class Event"},
    {0x38, 0x04, "ESN - Media Class Event"},
    {0x38, 0x06, "ESN - Device Busy Class Event"},
    {0x39, 0x00, "Saving Parameters Not Supported"},
    {0x3a, 0x00, "Medium Not Present"},
    {0x3a, 0x01, "Medium Not Present - Tray Closed"},
    {0x3a, 0x02, "Medium Not Present - Tray Open"},
    {0x3a, 0x03, "Medium Not Present - Loadable"},
    {0x3a, 0x04, "Medium Not Present - Medium Auxiliary Memory Accessible"},
    {0x3b, 0x00, "Sequential Positioning Error"},
    {0x3b, 0x01, "Tape Position Error At Beginning-of-Medium"},
    {0x3b, 0x02, "Tape Position Error At End-of-Medium"},
    {0x3b, 0x03, "Tape or Electronic Vertical Forms Unit Not Ready"},
    {0x3b, 0x04, "Slew Failure"},
    {0x3b, 0x05, "Paper Jam"},
    {0x3b, 0x06, "Failed To Sense Top-Of-Form"},
    {0x3b, 0x07, "Failed To Sense Bottom-Of-Form"},
    {0x3b, 0x08, "Reposition Error"},
    {0x3b, 0x09, "Read Past End Of Medium"},
    {0x3b, 0x0a, "Read Past Beginning Of Medium"},
    {0x3b, 0x0b, "Position Past End Of Medium"},
    {0x3b, 0x0c, "Position Past Beginning Of Medium"},
    {0x3b, 0x0d, "Medium Destination Element Full"},
    {0x3b, 0x0e, "Medium Source Element Empty"},
    {0x3b, 0x0f, "End Of Medium Reached"},
    {0x3b, 0x11, "Medium Magazine Not Accessible"},
    {0x3b, 0x12, "Medium Magazine Removed"},
    {0x3b, 0x13, "Medium Magazine Inserted"},
    {0x3b, 0x14, "Medium Magazine Locked"},
    {0x3b, 0x15, "Medium Magazine Unlocked"},
    {0x3b, 0x16, "Mechanical Positioning Or Changer Error"},
    {0x3b, 0x17, "Read Past End Of User Object"},
    {0x3d, 0x00, "Invalid Bits In IDENTIFY Message"},
    {0x3e, 0x00, "Logical Unit Has Not Self-Configured Yet"},
    {0x3e, 0x01, "Logical Unit Failure"},
    {0x3e, 0x02, "Timeout On Logical Unit"},
    {0x3e, 0x03, "Logical Unit Failed Self-Test"},
    {0x3e, 0x04, "Logical Unit Unable To Update Self-Test Log"},
    {0x3f, 0x00, "Target Operating Conditions Have Changed"},
    {0x3f, 0x01, "Microcode Has Been Changed"},
    {0x3f, 0x02, "Changed Operating Definition"},
    {0x3f, 0x03, "INQUIRY Data Has Changed"},
    {0x3f, 0x04, "Component Device Attached"},
    {0x3f, 0x05, "Device Identifier Changed"},
    {0x3f, 0x06, "Redundancy Group Created Or Modified"},
    {0x3f, 0x07, "Redundancy Group Deleted"},
    {0x3f, 0x08, "Spare Created Or Modified"},
    {0x3f, 0x09, "Spare Deleted"},
    {0x3f, 0x0a, "Volume Set Created Or Modified"},
    {0x3f, 0x0b, "Volume Set Deleted"},
    {0x3f, 0x0c, "Volume Set Deassigned"},
    {0x3f, 0x0d, "Volume Set Reassigned"},
    {0x3f, 0x0e, "Reported LUNs Data Has Changed"},
    {0x3f, 0x0f, "Echo Buffer Overwritten"},
    {0x3f, 0x10, "Medium Loadable"},
    {0x3f, 0x11, "Medium Auxiliary Memory Accessible"},
    {0x40, 0x00, "RAM FAILURE (Should Use 40 NN)"},
    {0x41, 0x00, "Data Path Failure (Should Use 40 NN)"},
    {0x42, 0x00, "Power-On or Self-Test Failure (Should Use 40 NN)"},
    {0x43, 0x00, "Message Error"},
    {0x44, 0x00, "Internal Target Failure"},
    {0x45, 0x00, "Select Or Reselect Failure"},
    {0x46, 0x00, "Unsuccessful Soft Reset"},
    {0x47, 0x00, "SCSI Parity Error"},
    {0x47, 0x01, "Data Phase CRC Error Detected"},
    {0x47, 0x02, "SCSI Parity Error Detected During ST Data Phase"},
    {0x47, 0x03, "Information Unit CRC Error Detected"},
    {0x47, 0x04, "Asynchronous Information Protection Error Detected"},
    {0x47, 0x05, "Protocol Service CRC Error"},
    {0x48, 0x00, "Initiator Detected Error Message Received"},
    {0x49, 0x00, "Invalid Message Error"},
    {0x4a, 0x00, "Command Phase Error"},
    {0x4b, 0x00, "Data Phase Error"},
    {0x4b, 0x01, "Invalid Target Port Transfer Tag Received"},
    {0x4b, 0x02, "Too Much Write Data"},
    {0x4b, 0x03, "ACK/NAK Timeout"},
    {0x4b, 0x04, "NAK Received"},
    {0x4b, 0x05, "Data Offset Error"},
    {0x4c, 0x00, "Logical Unit Failed Self-Configuration"},
    {0x4e, 0x00, "Overlapped Commands Attempted"},
    {0x50, 0x00, "Write Append Error"},
    {0x50, 0x01, "Write Append Position Error"},
    {0x50, 0x02, "Position Error Related To Timing"},
    {0x51, 0x00, "Erase Failure"},
    {0x51, 0x01, "Erase Failure - Incomplete Erase Operation Detected"},
    {0x52, 0x00, "Cartridge Fault"},
    {0x53, 0x00, "Media Load or Eject Failed"},
    {0x53, 0x01, "Unload Tape Failure"},
    {0x53, 0x02, "Medium Removal Prevented"},
    {0x54, 0x00, "SCSI To Host System Interface Failure"},
    {0x55, 0x00, "System Resource Failure"},
    {0x55, 0x01, "System Buffer Full"},
    {0x55, 0x02, "Insufficient Reservation Resources"},
    {0x55, 0x03, "Insufficient Resources"},
    {0x55, 0x04, "Insufficient Registration Resources"},
    {0x55, 0x05, "Insufficient Access Control Resources"},
    {0x55, 0x06, "Auxiliary Memory Out Of Space"},
    {0x57, 0x00, "Unable To Recover Table-Of-Contents"},
    {0x58, 0x00, "Generation Does Not Exist"},
    {0x59, 0x00, "Updated Block Read"},
    {0x5a, 0x00, "Operator Request or State Change Input"},
    {0x5a, 0x01, "Operator Medium Removal Request"},
    {0x5a, 0x02, "Operator Selected Write Protect"},
    {0x5a, 0x03, "Operator Selected Write Permit"},
    {0x5b, 0x00, "Log Exception"},
    {0x5b, 0x01, "Threshold Condition Met"},
    {0x5b, 0x02, "Log Counter At Maximum"},
    {0x5b, 0x03, "Log List Codes Exhausted"},
    {0x5c, 0x00, "RPL Status Change"},
    {0x5c, 0x01, "Spindles Synchronized"},
    {0x5c, 0x02, "Spindles Not Synchronized"},
    {0x5d, 0x00, "Failure Prediction Threshold Exceeded"},
    {0x5d, 0x01, "Media Failure Prediction Threshold Exceeded"},
    {0x5d, 0x02, "Logical Unit Failure Prediction Threshold Exceeded"},
    {0x5d, 0x03, "Spare Area Exhaustion Prediction Threshold Exceeded"},
    {0x5d, 0x10, "Hardware Impending Failure General Hard Drive Failure"},
    {0x5d, 0x11, "Hardware Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x12, "Hardware Impending Failure Data Error Rate Too High"},
    {0x5d, 0x13, "Hardware Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x14, "Hardware Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x15, "Hardware Impending Failure Access Times Too High"},
    {0x5d, 0x16, "Hardware Impending Failure Start Unit Times Too High"},
    {0x5d, 0x17, "Hardware Impending Failure Channel Parametrics"},
    {0x5d, 0x18, "Hardware Impending Failure Controller Detected"},
    {0x5d, 0x19, "Hardware Impending Failure Throughput Performance"},
    {0x5d, 0x1a, "Hardware Impending Failure Seek Time Performance"},
    {0x5d, 0x1b, "Hardware Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x1c, "Hardware Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0x20, "Controller Impending Failure General Hard Drive Failure"},
    {0x5d, 0x21, "Controller Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x22, "Controller Impending Failure Data Error Rate Too High"},
    {0x5d, 0x23, "Controller Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x24, "Controller Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x25, "Controller Impending Failure Access Times Too High"},
    {0x5d, 0x26, "Controller Impending Failure Start Unit Times Too High"},
    {0x5d, 0x27, "Controller Impending Failure Channel Parametrics"},
    {0x5d, 0x28, "Controller Impending Failure Controller Detected"},
    {0x5d, 0x29, "Controller Impending Failure Throughput Performance"},
    {0x5d, 0x2a, "Controller Impending Failure Seek Time Performance"},
    {0x5d, 0x2b, "Controller Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x2c, "Controller Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0x30, "Data Channel Impending Failure General Hard Drive Failure"},
    {0x5d, 0x31, "Data Channel Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x32, "Data Channel Impending Failure Data Error Rate Too High"},
    {0x5d, 0x33, "Data Channel Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x34, "Data Channel Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x35, "Data Channel Impending Failure Access Times Too High"},
    {0x5d, 0x36, "Data Channel Impending Failure Start Unit Times Too High"},
    {0x5d, 0x37, "Data Channel Impending Failure Channel Parametrics"},
    {0x5d, 0x38, "Data Channel Impending Failure Controller Detected"},
    {0x5d, 0x39, "Data Channel Impending Failure Throughput Performance"},
    {0x5d, 0x3a, "Data Channel Impending Failure Seek Time Performance"},
    {0x5d, 0x3b, "Data Channel Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x3c, "Data Channel Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0x40, "Servo Impending Failure General Hard Drive Failure"},
    {0x5d, 0x41, "Servo Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x42, "Servo Impending Failure Data Error Rate Too High"},
    {0x5d, 0x43, "Servo Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x44, "Servo Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x45, "Servo Impending Failure Access Times Too High"},
    {0x5d, 0x46, "Servo Impending Failure Start Unit Times Too High"},
    {0x5d, 0x47, "Servo Impending Failure Channel Parametrics"},
    {0x5d, 0x48, "Servo Impending Failure Controller Detected"},
    {0x5d, 0x49, "Servo Impending Failure Throughput Performance"},
    {0x5d, 0x4a, "Servo Impending Failure Seek Time Performance"},
    {0x5d, 0x4b, "Servo Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x4c, "Servo Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0x50, "Spindle Impending Failure General Hard Drive Failure"},
    {0x5d, 0x51, "Spindle Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x52, "Spindle Impending Failure Data Error Rate Too High"},
    {0x5d, 0x53, "Spindle Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x54, "Spindle Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x55, "Spindle Impending Failure Access Times Too High"},
    {0x5d, 0x56, "Spindle Impending Failure Start Unit Times Too High"},
    {0x5d, 0x57, "Spindle Impending Failure Channel Parametrics"},
    {0x5d, 0x58, "Spindle Impending Failure Controller Detected"},
    {0x5d, 0x59, "Spindle Impending Failure Throughput Performance"},
    {0x5d, 0x5a, "Spindle Impending Failure Seek Time Performance"},
    {0x5d, 0x5b, "Spindle Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x5c, "Spindle Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0x60, "Firmware Impending Failure General Hard Drive Failure"},
    {0x5d, 0x61, "Firmware Impending Failure Drive Error Rate Too High"},
    {0x5d, 0x62, "Firmware Impending Failure Data Error Rate Too High"},
    {0x5d, 0x63, "Firmware Impending Failure Seek Error Rate Too High"},
    {0x5d, 0x64, "Firmware Impending Failure Too Many Block Reassigns"},
    {0x5d, 0x65, "Firmware Impending Failure Access Times Too High"},
    {0x5d, 0x66, "Firmware Impending Failure Start Unit Times Too High"},
    {0x5d, 0x67, "Firmware Impending Failure Channel Parametrics"},
    {0x5d, 0x68, "Firmware Impending Failure Controller Detected"},
    {0x5d, 0x69, "Firmware Impending Failure Throughput Performance"},
    {0x5d, 0x6a, "Firmware Impending Failure Seek Time Performance"},
    {0x5d, 0x6b, "Firmware Impending Failure Spin-Up Retry Count"},
    {0x5d, 0x6c, "Firmware Impending Failure Drive Calibration Retry Count"},
    {0x5d, 0xff, "Failure Prediction Threshold Exceeded (False)"},
    {0x5e, 0x00, "Low Power Condition On"},
    {0x5e, 0x01, "Idle Condition Activated By Timer"},
    {0x5e, 0x02, "Standby Condition Activated By Timer"},
    {0x5e, 0x03, "Idle Condition Activated By Command"},
    {0x5e, 0x04, "Standby Condition Activated By Command"},
    {0x5e, 0x41, "Power State Change To Active"},
    {0x5e, 0x42, "Power State Change To Idle"},
    {0x5e, 0x43, "Power State Change To Standby"},
    {0x5e, 0x45, "Power State Change To Sleep"},
    {0x5e, 0x47, "Power State Change To Device Control"},
    {0x60, 0x00, "Lamp Failure"},
    {0x61, 0x00, "Video Acquisition Error"},
    {0x61, 0x01, "Unable To Acquire Video"},
    {0x61, 0x02, "Out Of Focus"},
    {0x62, 0x00, "Scan Head Positioning Error"},
    {0x63, 0x00, "End Of User Area Encountered On This Track"},
    {0x63, 0x01, "Packet Does Not Fit In Available Space"},
    {0x64, 0x00, "Illegal Mode For This Track"},
    {0x64, 0x01, "Invalid Packet Size"},
    {0x65, 0x00, "Voltage Fault"},
    {0x66, 0x00, "Automatic Document Feeder Cover Up"},
    {0x66, 0x01, "Automatic Document Feeder Lift Up"},
    {0x66, 0x02, "Document Jam In Automatic Document Feeder"},
    {0x66, 0x03, "Document Miss Feed Automatic In Document Feeder"},
    {0x67, 0x00, "Configuration Failure"},
    {0x67, 0x01, "Configuration Of Incapable Logical Units Failed"},
    {0x67, 0x02, "Add Logical Unit Failed"},
    {0x67, 0x03, "Modification Of Logical Unit Failed"},
    {0x67, 0x04, "Exchange Of Logical Unit Failed"},
    {0x67, 0x05, "Remove Of Logical Unit Failed"},
    {0x67, 0x06, "Attachment Of Logical Unit Failed"},
    {0x67, 0x07, "Creation Of Logical Unit Failed"},
    {0x67, 0x08, "Assign Failure Occurred"},
    {0x67, 0x09, "Multiply Assigned Logical Unit"},
    {0x68, 0x00, "Logical Unit Not Configured"},
    {0x69, 0x00, "Data Loss On Logical Unit"},
    {0x69, 0x01, "Multiple Logical Unit Failures"},
    {0x69, 0x02, "Parity/Data Mismatch"},
    {0x6a, 0x00, "Informational, Refer To Log"},
    {0x6b, 0x00, "State Change Has Occurred"},
    {0x6b, 0x01, "Redundancy Level Got Better"},
    {0x6b, 0x02, "Redundancy Level Got Worse"},
    {0x6c, 0x00, "Rebuild Failure Occurred"},
    {0x6d, 0x00, "Recalculate Failure Occurred"},
    {0x6e, 0x00, "Command To Logical Unit Failed"},
    {0x6f, 0x00, "Copy Protection Key Exchange Failure - Authentication Failure"},
    {0x6f, 0x01, "Copy Protection Key Exchange Failure - Key Not Present"},
    {0x6f, 0x02, "Copy Protection Key Exchange Failure - Key Not Established"},
    {0x6f, 0x03, "Read Of Scrambled Sector Without Authentication"},
    {0x6f, 0x04, "Media Region Code Is Mismatched To Logical Unit Region"},
    {0x6f, 0x05, "Drive Region Must Be Permanent/Region Reset Count Error"},
    {0x71, 0x00, "Decompression Exception Long Algorithm ID"},
    {0x72, 0x00, "Session Fixation Error"},
    {0x72, 0x01, "Session Fixation Error Writing Lead-In"},
    {0x72, 0x02, "Session Fixation Error Writing Lead-Out"},
    {0x72, 0x03, "Session Fixation Error - Incomplete Track In Session"},
    {0x72, 0x04, "Empty Or Partially Written Reserved Track"},
    {0x72, 0x05, "No More Track Reservations Allowed"},
    {0x73, 0x00, "CD Control Error"},
    {0x73, 0x01, "Power Calibration Area Almost Full"},
    {0x73, 0x02, "Power Calibration Area Is Full"},
    {0x73, 0x03, "Power Calibration Area Error"},
    {0x73, 0x04, "Program Memory Area Update Failure"},
    {0x73, 0x05, "Program Memory Area Is Full"},
    {0x73, 0x06, "RMA/PMA Is Almost Full"},
    {0x00, 0x00, nullptr},
};
// Checks the row count at compile time, so a row lost or added by accident stops the build.
// Whoever adds a code must raise 517 with it. The check sees only the count: a row in the wrong
// place or a repeated pair still compiles, and of two rows with the same pair asc2ascii returns
// the first.
static_assert(sizeof adesc / sizeof adesc[0] == 517, "516 code assignments and the end row");

}  // extern "C"

namespace {

// Holds whatever report function was installed when the module was loaded, so that unloading can
// bring it back. It is null until MODULE_CMD_INIT has run.
int (*saved_print_sense)(struct scsipi_xfer*, int);
// The same for the hook that prints only the sense data. The two are saved and restored as a pair,
// so a report never mixes one function from here with one from the earlier set after an unload.
void (*saved_print_sense_data)(const struct scsi_sense_data*, int);

}  // namespace

extern "C" {

// Writes the text for an ASC/ASCQ pair into the caller's buffer of len bytes. It searches adesc
// from the top for an exact match of both codes and, if there is none, builds a text from the
// numbers, so with a nonzero len the caller gets a terminated string for every pair. Text that
// does not fit is cut short.
void asc2ascii(uint8_t asc, uint8_t ascq, char* result, size_t len) {
    // A buffer of no bytes has no room even for the terminator, so nothing is written and result
    // is left as it was.
    if (len == 0) return;
    // The loop ends on the null description and not on the codes, because the end row carries
    // 0x00/0x00, which is also the valid pair of the first row. For 0x00/0x00 the first row
    // matches at once and the end row is never reached. A row without text in the middle of the
    // table would hide all the rows after it.
    for (const struct scsi_asq_desc* d = adesc; d->description != nullptr; d++)
        if (d->asc == asc && d->ascq == ascq) {
            // strlcpy terminates the copy even when the description is longer than the buffer;
            // with len 8, "Write Error" becomes "Write E".
            strlcpy(result, d->description, len);
            return;
        }
    // Reached only when no row matched. Under ASC 0x40 a nonzero ASCQ is the number of the failing
    // component, so these pairs are formatted and not listed: 0x40/0x85 gives "Diagnostic Failure
    // on Component 0x85". The pair 0x40/0x00 has its own row and does not get here. Any other
    // unknown pair is shown as bare numbers, for example "ASC 0x80 ASCQ 0x01".
    if (asc == 0x40 && ascq != 0)
        kern::snprintf(result, len, "Diagnostic Failure on Component 0x%02x", ascq);
    else
        kern::snprintf(result, len, "ASC 0x%02x ASCQ 0x%02x", asc, ascq);
}

// Prints one sense block in stages: key and flag bits, information field, then, if the device sent
// enough bytes, command information, code text, FRU and the key-specific field, and last a hex
// dump if verbosity is not zero. Most pieces begin with their own newline, so the line in progress
// stays open until a branch that leaves the function closes it. The sense pointer must refer to a
// whole scsi_sense_data, because the dump scans to the end of the structure whatever extra_len
// says.
void scsipi_print_sense_data_real(const struct scsi_sense_data* sense, int verbosity) {
    // Used twice in one report, first for the code text and then for the key-specific text. Each
    // use has to be printed before the next one overwrites it. Being static, it takes no stack
    // space and is shared by all calls.
    static char rqsbuf[132];
    // A byte view of the same structure, needed by the dump at the end, which addresses the data
    // by offset and not by field name.
    const auto* bytes = reinterpret_cast<const uint8_t*>(sense);
    // The key shares its byte with the filemark, EOM and ILI bits, so it has to be extracted
    // before it can be used as an index or in the switch below.
    const int key = SSD_SENSE_KEY(sense->flags);

    // The position in sense_keys is the key value itself, so key 3 prints "Media Error". The table
    // has 16 entries, one for each value of a four-bit key; reordering it would mislabel reports.
    // No newline is printed here, because the next piece supplies it.
    kern::printf("    SENSE KEY:  %s", sense_keys[key]);
    // The extra line is started only if at least one of the three bits is set; otherwise the
    // report would show an empty line under the key.
    if (sense->flags & (SSD_FILEMARK | SSD_EOM | SSD_ILI)) {
        // The separator printed in front of the next flag text. It starts as a blank and becomes a
        // comma once something has been printed, so filemark with EOM reads "Filemark Detected,
        // EOM Detected", while EOM alone has no leading comma.
        char pad = ' ';
        kern::printf("\n              ");
        if (sense->flags & SSD_FILEMARK) {
            kern::printf("%c Filemark Detected", pad);
            // From here on a further flag text has to be set off from this one.
            pad = ',';
        }
        if (sense->flags & SSD_EOM) {
            kern::printf("%c EOM Detected", pad);
            pad = ',';
        }
        // The last of the three, so the separator need not be updated after it.
        if (sense->flags & SSD_ILI) kern::printf("%c Incorrect Length Indicator Set", pad);
    }
    // The field is four bytes with the most significant first, as SCSI sends numbers, and is
    // decoded bytewise so that the host's byte order does not matter: 00 00 01 00 gives 256.
    const uint32_t info = be32dec(sense->info);
    // Zero is taken as nothing to report and the line is left out.
    if (info != 0) kern::printf("\n   INFO FIELD:  %d", static_cast<int>(info));
    // extra_len counts the bytes that follow the length byte, and the first four of them are the
    // command information field. With fewer than four that field is incomplete, so the report
    // stops before reading it.
    if (sense->extra_len < 4) {
        // Closes the line left open by the key, flag or information text. This exit comes before
        // the verbosity test, so a short sense block gets neither the closing blank line nor the
        // hex dump.
        kern::printf("\n");
        return;
    }
    // Decoded in the same way as the information field, most significant byte first.
    const uint32_t csi = be32dec(sense->csi);
    // Shown in both decimal and hex because its meaning depends on the command; a value of 256
    // appears as "256 (0x100)". Zero is again left out.
    if (csi != 0) kern::printf("\n COMMAND INFO:  %d (0x%x)", static_cast<int>(csi), static_cast<unsigned>(csi));
    // Fills rqsbuf for every pair, known or not, so the next line can print it without a test.
    // Passing the size of the array keeps the longest description within its 132 bytes.
    asc2ascii(sense->asc, sense->ascq, rqsbuf, sizeof rqsbuf);
    // Has to come before the switch below, which reuses rqsbuf for the key-specific text.
    kern::printf("\n     ASC/ASCQ:  %s", rqsbuf);
    // The FRU code names a replaceable unit in the device maker's own numbering, so it can only be
    // shown as a number. Zero means that no unit was named.
    if (sense->fru != 0) kern::printf("\n     FRU CODE:  0x%x", sense->fru);

    // Offset at which the hex dump will begin. Byte 14 is the FRU code, already handled, so 15 is
    // the first byte not yet shown. It moves to 18 only if the three key-specific bytes, 15 to 17,
    // are decoded below.
    int start = 15;
    // The length is tested first, so the valid bit is looked at only when the device reported more
    // than eight additional bytes. If either test fails, start stays at 15 and the key-specific
    // bytes are left to the dump.
    if (sense->extra_len > 8 && (sense->sks[0] & SSD_SKSV)) {
        // The last two of the three bytes form a 16-bit number, high byte first: 0x01 and 0x2c
        // give 300. What the number means depends on the key, which is why the switch follows.
        const int field = sense->sks[1] << 8 | sense->sks[2];
        // Assumes that the key has a decoding; the default case takes this back.
        bool have = true;
        // The same three bytes are laid out differently for each sense key, so the case chosen
        // decides how field and the low bits of sks[0] are read.
        switch (key) {
        // The device points at the field it rejected. field is a byte offset, and one bit of
        // sks[0] tells whether it counts into the CDB or into the parameter data sent with the
        // command.
        case SKEY_ILLEGAL_REQUEST:
            // The bit number in the low three bits of sks[0] means something only if this flag is
            // set, so it is printed only then. With the standard layout, 0xcd 0x00 0x04 reads as
            // valid, CDB, bit pointer valid, bit 5, offset 4, and gives "Error in CDB, Offset 4,
            // bit 5"; 0xc0 0x00 0x04 gives "Error in CDB, Offset 4".
            if (sense->sks[0] & SSD_BPV)
                kern::snprintf(rqsbuf, sizeof rqsbuf, "Error in %s, Offset %d, bit %d",
                               (sense->sks[0] & SSD_CD) ? "CDB" : "Parameters", field, sense->sks[0] & 0x7);
            else
                kern::snprintf(rqsbuf, sizeof rqsbuf, "Error in %s, Offset %d",
                               (sense->sks[0] & SSD_CD) ? "CDB" : "Parameters", field);
            break;
        // For these three keys the number is how many times the device retried before it reported,
        // so they share one text.
        case SKEY_RECOVERED_ERROR:
        case SKEY_MEDIUM_ERROR:
        case SKEY_HARDWARE_ERROR:
            kern::snprintf(rqsbuf, sizeof rqsbuf, "Actual Retry Count: %d", field);
            break;
        // A unit that is not ready, for instance while formatting, can report how far it has got.
        // The number is printed as it was sent and is not a percentage: the standard counts it in
        // parts of 65536, so 32768 means half done.
        case SKEY_NOT_READY:
            kern::snprintf(rqsbuf, sizeof rqsbuf, "Progress Indicator: %d", field);
            break;
        default:
            // No text was built for this key, and rqsbuf still holds the ASC/ASCQ text. Clearing
            // have keeps that from being printed a second time as key-specific data, and leaves
            // start at 15 so the raw bytes can still appear in the dump.
            have = false;
            break;
        }
        if (have) {
            kern::printf("\n         SKSV:  %s", rqsbuf);
            // Bytes 15 to 17 have now been shown in decoded form, so the dump begins after them.
            start = 18;
        }
    }
    // Ends the last line of the decoded part, whichever of the optional pieces that was.
    kern::printf("\n");
    // Verbosity 0 asks for the decoded part alone, closed by a blank line. Any other value goes on
    // to the dump; no finer levels are told apart here.
    if (verbosity == 0) {
        kern::printf("\n");
        return;
    }

    // Looks for the first byte from start onward that is not zero. -1 cannot be a valid offset, so
    // it stands for finding none.
    int first = -1;
    for (int i = start; i < static_cast<int>(sizeof *sense); i++)
        if (bytes[i] != 0) {
            first = i;
            break;
        }
    // Only zeros are left, so a dump would tell nothing. The report ends here with the newline
    // already printed and without the blank line of the verbosity 0 case.
    if (first < 0) return;
    // A count of bytes to print, not an end offset. With start 15 and the first nonzero byte at
    // 16, up to 16 bytes are printed from byte 15 on; with start 18 and the first nonzero byte at
    // 20, up to 18 from byte 18 on. In both cases the byte that was found lies within the range.
    const int limit = start == 15 ? first : first - 2;
    // The heading gives the starting offset, because 15 or 18 tells the reader whether the
    // key-specific bytes are part of the dump or were decoded above.
    kern::printf("\n Additional Sense Information (byte %d out...):\n", start);
    // The label of the first row is printed here because the loop adds a label only at later row
    // starts.
    kern::printf("\n\t%2d:", start);
    // Here i is the offset in the sense data and n the number of bytes printed so far. Both limits
    // are needed: limit alone could carry i past the end of the structure. sizeof is cast to int
    // so that the comparison with i is a signed one.
    for (int i = start, n = 0; i < static_cast<int>(sizeof *sense) && n < limit; i++, n++) {
        // Rows break at offsets that are multiples of eight, so the first row is usually short:
        // from 15 it holds byte 15 alone and the next is labelled 16; from 18 it holds bytes 18 to
        // 23 and the next is labelled 24. The test against start prevents a second label directly
        // after the first.
        if (i != start && (i & 7) == 0) kern::printf("\n\t%2d:", i);
        // The bytes are unsigned, so a value such as 0xff prints as two digits and is not
        // sign-extended.
        kern::printf(" 0x%02x", bytes[i]);
    }
    // Ends the last row and adds the blank line that separates this report from what is printed
    // next.
    kern::printf("\n\n");
}

// Prints the whole report for one transfer: address and CDB here, the sense data through the hook.
// The transfer must still have its periph, channel and bus type attached, because the address
// printer is reached through all three without a test. It returns 1 in every case, so the result
// says nothing about the contents of the sense data.
int scsipi_print_sense_real(struct scsipi_xfer* xs, int verbosity) {
    // How a device is addressed depends on the bus, so the bus type supplies the function that
    // prints the address. It goes first, and the text after it begins with a blank to stand apart
    // from it on the same line.
    xs->xs_periph->periph_channel->chan_bustype->bustype_printaddr(xs->xs_periph);
    kern::printf(" Check Condition on CDB: ");
    // Shows the command that failed on the same line, which lets a reader match an offset from
    // "Error in CDB" below to an actual byte.
    scsipi_print_cdb(xs->cmd);
    kern::printf("\n");
    // Goes through the global hook and not straight to scsipi_print_sense_data_real, so whatever
    // function the hook holds at that moment prints the data. While the module is loaded and
    // nobody else has changed the hook, that is the function above.
    scsipi_print_sense_data(&xs->sense.scsi_sense, verbosity);
    return 1;
}

// Entry point that the module framework calls with a command. INIT and FINI must alternate: a
// second INIT without a FINI between them would save this module's own functions as the earlier
// ones, and FINI would then leave the hooks pointing into a module that is going away. The second
// argument is not used.
int scsiverbose_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        // Both hooks are saved before either is replaced. In the other order the saved pointers
        // would already be this module's functions and the earlier report could not be restored.
        saved_print_sense = scsipi_print_sense;
        saved_print_sense_data = scsipi_print_sense_data;
        // From this assignment on, reports made through the hook come out in the long form.
        scsipi_print_sense = scsipi_print_sense_real;
        scsipi_print_sense_data = scsipi_print_sense_data_real;
        // Set last, so the flag says loaded only once both hooks are in place.
        scsi_verbose_loaded = 1;
        return 0;
    case MODULE_CMD_FINI:
        // Puts back what INIT found, without looking at what the hooks hold now; a function
        // installed by someone else after INIT would be replaced too. The hooks must not keep
        // pointing here, since this code may be unmapped after the unload.
        scsipi_print_sense = saved_print_sense;
        scsipi_print_sense_data = saved_print_sense_data;
        // Cleared once neither hook refers to this module any longer.
        scsi_verbose_loaded = 0;
        return 0;
    // Other module commands are refused with an error and leave the hooks and the flag unchanged.
    default:
        return ENOTTY;
    }
}

// In C++ a const object at this level has internal linkage unless it was declared extern before.
// Without this declaration the name would not be visible outside this file, and code that looks
// the module up by its symbol could not find it.
extern const modinfo_t modinfo_scsiverbose;
// The record that describes the module to the framework. The values are matched by position, so
// their order must follow the members of modinfo_t. The API version lets the kernel reject a
// module built for a different interface, and the final null says that no other module is
// required.
const modinfo_t modinfo_scsiverbose = {MODULE_API_VERSION, MODULE_CLASS_MISC, scsiverbose_modcmd, "scsiverbose",
                                       nullptr};

}  // extern "C"
