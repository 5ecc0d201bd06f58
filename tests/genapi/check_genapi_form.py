#!/usr/bin/env python3
"""Form check of the producer's GenApi documents.

Checks what an XML schema cannot: the exact text form (7-bit ASCII, LF line ends, the last line ended,
no XML declaration, no comment, one element per line), the root attributes in their order with the GUID
cases, the node names in the documented order with the count of every node kind, that every
p-reference names a node of the same document, every register node's address, length, kind, access and
port, and the node conventions of the transport layer and remote device documents.  With
--register-rows, the register nodes of the system and data stream documents and the remote device port's
register nodes of the remote device document are also compared with the register maps that the library
itself builds for the system module, the data stream and the remote device, as the given program prints
them.

Usage: check_genapi_form.py DOCUMENT_DIR [--register-rows PROGRAM]
"""

import collections
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

GENAPI_NS = "http://www.genicam.org/GenApi/Version_1_1"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
Q = "{" + GENAPI_NS + "}"

ROOT_ATTRIBUTES = [
    ("xmlns", GENAPI_NS),
    ("xmlns:xsi", XSI_NS),
    ("xsi:schemaLocation", GENAPI_NS + " http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd"),
    ("ModelName", "Quorvel"),
    ("VendorName", "Zentrov"),
    ("ToolTip", ""),
    ("StandardNameSpace", "None"),
    ("SchemaMajorVersion", "1"),
    ("SchemaMinorVersion", "1"),
    ("SchemaSubMinorVersion", "0"),
    ("MajorVersion", "1"),
    ("MinorVersion", "0"),
    ("SubMinorVersion", "0"),
    ("ProductGuid", None),
    ("VersionGuid", None),
]
PRODUCT_GUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
VERSION_GUID = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")

REGISTER_KINDS = ("IntReg", "FloatReg", "StringReg", "Register")
TEXT_ELEMENTS = ("ToolTip", "Description", "DisplayName")

# One line of the document body: blank, a start tag, an end tag, or one element with its text (a formula
# as a CDATA section).
LINE_FORMS = [
    re.compile(r"[ \t]*"),
    re.compile(r"[ \t]*<[A-Za-z]+( [A-Za-z]+=\"[^\"<>]*\")*>"),
    re.compile(r"[ \t]*</[A-Za-z]+>"),
    re.compile(r"[ \t]*<([A-Za-z]+)( [A-Za-z]+=\"[^\"<>]*\")*>[^<>]*</\1>"),
    re.compile(r"[ \t]*<Formula><!\[CDATA\[[^\]]*\]\]></Formula>"),
]

# Node order of each transport layer document, and the register table of every document as rows of
# (name, kind, address, length, access, port); a length "p:NAME" is read from the node NAME.
SYSTEM_ORDER = '''
Root SystemInformation InterfaceEnumeration TLID TLVendorName TLModelName TLVersion TLFileName
TLPath TLType GenTLVersionMajor GenTLVersionMinor GenTLSFNCVersionMajor GenTLSFNCVersionMinor
InterfaceUpdateList InterfaceUpdateTimeout InterfaceSelector AnyInterfaceExists_Calc
InterfaceSelector_MaxCalc SelectedInterfaceValid_Calc InterfaceSelector_ValDisp InterfaceID
DeviceFeaturePersistenceStart DeviceFeaturePersistenceEnd DeviceRegistersStreamingStart
DeviceRegistersStreamingEnd TLID_Val TLPath_Val TLVendorName_Val TLModelName_Val TLFileName_Val
TLDisplayName_Val TLVersion_Val GenTLVersionMajor_Val GenTLVersionMinor_Val InterfaceUpdateList_Val
NrInterfaces_Val InterfaceSelector_Val InterfaceUpdateTimeout_Val InterfaceID_Val MagicReadZero_Val
DeviceFeaturePersistenceStart_Val DeviceFeaturePersistenceEnd_Val DeviceRegistersStreamingStart_Val
DeviceRegistersStreamingEnd_Val EventTestValue TLPort TestEventPort
'''.split()

INTERFACE_ORDER = '''
Root InterfaceInformation DeviceEnumeration InterfaceID InterfaceType InterfaceTLVersionMajor
InterfaceTLVersionMinor DeviceUpdateList DeviceUpdateTimeout DeviceSelector AnyDeviceExists_Calc
DeviceSelector_MaxCalc SelectedDeviceValid_Calc DeviceSelector_ValDisp DeviceID DeviceVendorName
DeviceModelName DeviceAccessStatus DeviceSerialNumber DeviceUserID DeviceUserID_AvailCalc
DeviceTLVersionMajor DeviceTLVersionMinor TLVersionsAvailSelDevValid_Calc
DeviceFeaturePersistenceStart DeviceFeaturePersistenceEnd DeviceRegistersStreamingStart
DeviceRegistersStreamingEnd InterfaceID_Val InterfaceDisplayName_Val TLVersionsAvailable_Val
InterfaceTLVersionMajor_Val InterfaceTLVersionMinor_Val DeviceUpdateList_Val NrDevices_Val
DeviceSelector_Val DeviceAccessStatus_Val DeviceID_Val DeviceVendorName_Val DeviceModelName_Val
DeviceSerialNumber_Val DeviceUserID_Val DeviceUserID_Avail DeviceTLVersionMajor_Val
DeviceTLVersionMinor_Val DeviceUpdateTimeout_Val MagicReadZero_Val DeviceFeaturePersistenceStart_Val
DeviceFeaturePersistenceEnd_Val DeviceRegistersStreamingStart_Val DeviceRegistersStreamingEnd_Val
InterfacePort DeviceIPAddress DeviceSubnetMask DeviceGateway DeviceMACAddress DeviceForceIP
DeviceForceIPAddress DeviceForceSubnetMask DeviceForceGateway DeviceIPAddress_Val
DeviceSubnetMask_Val DeviceGateway_Val DeviceMACAddress_Val DeviceForceIP_Val
DeviceForceIPAddress_Val DeviceForceSubnetMask_Val DeviceForceGateway_Val Authentication_Val
'''.split()

LOCALDEVICE_ORDER = '''
Root DeviceInformation StreamEnumeration DeviceEventsEngineControl DeviceID DeviceSerialNumber
DeviceUserID DeviceVendorName DeviceModelName DeviceVersion DeviceManufacturerInfo DeviceType
DeviceAccessStatus StreamSelector AnyStreamExists_Calc StreamSelector_MaxCalc
SelectedStreamValid_Calc StreamSelector_ValDisp StreamID DeviceEventsThreadSchedulingPolicy
EventsAndSchedPolicy_ImplCalc DeviceEventsThreadPriority DeviceEventsThreadApplyPriority
DeviceFeaturePersistenceStart DeviceFeaturePersistenceEnd DeviceRegistersStreamingStart
DeviceRegistersStreamingEnd DeviceID_Val DeviceSerialNumber_Val DeviceUserID_Val
DeviceVendorName_Val DeviceModelName_Val DeviceVersion_Val DeviceManufacturerInfo_Val
DeviceDisplayName_Val DeviceAccessStatus_Val DeviceUserID_Avail NrStreams_Val StreamSelector_Val
StreamID_Val DeviceEventEngineControl_Impl DeviceEventsThreadSchedulingPolicy_Impl
DeviceEventsThreadSchedulingPolicy_Val DeviceEventsThreadPriority_Val
DeviceEventsThreadApplyPriority_Val MagicReadZero_Val DeviceFeaturePersistenceStart_Val
DeviceFeaturePersistenceEnd_Val DeviceRegistersStreamingStart_Val DeviceRegistersStreamingEnd_Val
DevicePort EventControl EventSelector EventNotification EventDeviceLostData EventDeviceLost
DeviceConnectionStatus UpdateConnectionStatus ConnectionStatus_Val UpdateConnectionStatus_Val
EventNotification_Val EventDeviceLost_Val HintEventPort
'''.split()

DATASTREAM_ORDER = '''
Root StreamInformation BufferHandlingControl StreamEngineControl StreamID StreamType
StreamAnnouncedBufferCount StreamBufferHandlingMode StreamAnnounceBufferMinimum PayloadSize
StreamThreadSchedulingPolicy StreamThreadPriority StreamThreadApplyPriority
StreamAuxiliaryBufferCount DeviceFeaturePersistenceStart DeviceFeaturePersistenceEnd
DeviceRegistersStreamingStart DeviceRegistersStreamingEnd StreamID_Val
StreamAnnouncedBufferCount_Val StreamAnnounceBufferMinimum_Val StreamBufferHandlingMode_Val
StreamAcquisitionActive_Val ModifiesPayload_Val PayloadSize_Val StreamThreadSchedulingPolicy_Impl
StreamThreadSchedulingPolicy_Val StreamThreadPriority_Val StreamThreadApplyPriority_Val
StreamAuxiliaryBufferCount_Val MagicReadZero_Val DeviceFeaturePersistenceStart_Val
DeviceFeaturePersistenceEnd_Val DeviceRegistersStreamingStart_Val DeviceRegistersStreamingEnd_Val
StreamPort EventControl StreamLostFrameCount EventSelector EventNotification
EventBuffersDiscardedData EventBuffersDiscarded EventBuffersDiscardedDeviceCount
EventBuffersDiscardedProducerCount StreamLostFrameCount_Val EventNotification_Val
EventBuffersDiscarded_Val EventBuffersDiscardedDeviceCount_Val
EventBuffersDiscardedProducerCount_Val BuffersDiscardedEventPort
'''.split()

SYSTEM_REGISTERS = [
    ('TLID_Val', 'StringReg', '0x0', '512', 'RO', 'TLPort'),
    ('TLPath_Val', 'StringReg', '0x200', '512', 'RO', 'TLPort'),
    ('TLVendorName_Val', 'StringReg', '0x400', '32', 'RO', 'TLPort'),
    ('TLModelName_Val', 'StringReg', '0x420', '32', 'RO', 'TLPort'),
    ('TLFileName_Val', 'StringReg', '0x440', '32', 'RO', 'TLPort'),
    ('TLDisplayName_Val', 'StringReg', '0x460', '32', 'RO', 'TLPort'),
    ('TLVersion_Val', 'StringReg', '0x480', '128', 'RO', 'TLPort'),
    ('GenTLVersionMajor_Val', 'IntReg', '0x500', '4', 'RO', 'TLPort'),
    ('GenTLVersionMinor_Val', 'IntReg', '0x504', '4', 'RO', 'TLPort'),
    ('InterfaceUpdateList_Val', 'IntReg', '0x10000000', '4', 'WO', 'TLPort'),
    ('NrInterfaces_Val', 'IntReg', '0x10000004', '4', 'RO', 'TLPort'),
    ('InterfaceSelector_Val', 'IntReg', '0x10000008', '4', 'RW', 'TLPort'),
    ('InterfaceUpdateTimeout_Val', 'IntReg', '0x1000000C', '4', 'RW', 'TLPort'),
    ('InterfaceID_Val', 'StringReg', '0x10000010', '128', 'RO', 'TLPort'),
    ('MagicReadZero_Val', 'IntReg', '0x0F000000', '4', 'RO', 'TLPort'),
    ('DeviceFeaturePersistenceStart_Val', 'IntReg', '0x0E000000', '4', 'WO', 'TLPort'),
    ('DeviceFeaturePersistenceEnd_Val', 'IntReg', '0x0E000004', '4', 'WO', 'TLPort'),
    ('DeviceRegistersStreamingStart_Val', 'IntReg', '0x0E000008', '4', 'WO', 'TLPort'),
    ('DeviceRegistersStreamingEnd_Val', 'IntReg', '0x0E00000C', '4', 'WO', 'TLPort'),
    ('EventTestValue', 'IntReg', '0x04', '4', 'RO', 'TestEventPort'),
]

# The id of each system register in the system module's register map; the document itself is 1020.
SYSTEM_REGISTER_IDS = {
    'TLID_Val': 1001, 'TLPath_Val': 1002, 'TLVendorName_Val': 1003, 'TLModelName_Val': 1004,
    'TLFileName_Val': 1005, 'TLDisplayName_Val': 1006, 'TLVersion_Val': 1007, 'GenTLVersionMajor_Val': 1008,
    'GenTLVersionMinor_Val': 1009, 'InterfaceUpdateList_Val': 1010, 'NrInterfaces_Val': 1011,
    'InterfaceSelector_Val': 1012, 'InterfaceUpdateTimeout_Val': 1013, 'InterfaceID_Val': 1014,
    'MagicReadZero_Val': 1015, 'DeviceFeaturePersistenceStart_Val': 1016,
    'DeviceFeaturePersistenceEnd_Val': 1017, 'DeviceRegistersStreamingStart_Val': 1018,
    'DeviceRegistersStreamingEnd_Val': 1019,
}
SYSTEM_DOCUMENT_REGISTER_ID = 1020
DATASTREAM_REGISTER_IDS = {
    'StreamID_Val': 4001, 'StreamAnnouncedBufferCount_Val': 4002, 'StreamAnnounceBufferMinimum_Val': 4003,
    'StreamBufferHandlingMode_Val': 4004, 'StreamAcquisitionActive_Val': 4005, 'ModifiesPayload_Val': 4006,
    'PayloadSize_Val': 4007, 'StreamThreadSchedulingPolicy_Impl': 4008, 'StreamThreadSchedulingPolicy_Val': 4009,
    'StreamThreadPriority_Val': 4010, 'StreamThreadApplyPriority_Val': 4011,
    'StreamAuxiliaryBufferCount_Val': 4012, 'MagicReadZero_Val': 4013, 'DeviceFeaturePersistenceStart_Val': 4014,
    'DeviceFeaturePersistenceEnd_Val': 4015, 'DeviceRegistersStreamingStart_Val': 4016,
    'DeviceRegistersStreamingEnd_Val': 4017, 'StreamLostFrameCount_Val': 14001, 'EventNotification_Val': 14002,
}
DATASTREAM_DOCUMENT_REGISTER_ID = 4018
# The remote device's registers carry consecutive ids from this one, in document order; its document is
# register 5001.  The two raw data blocks are of variable size up to these lengths.
REMOTEDEVICE_FIRST_REGISTER_ID = 15001
REMOTEDEVICE_DOCUMENT_REGISTER_ID = 5001
REMOTEDEVICE_RAW_LENGTHS = {'GenDCFlowMappingTable': 256, 'GenDCDescriptor': 4096}

# Value types and access modes of the library's register definitions.
REG_TYPE_STRING, REG_TYPE_UINT64, REG_TYPE_INT64, REG_TYPE_UINT32, REG_TYPE_INT32 = 0, 1, 2, 3, 4
REG_TYPE_FLOAT64, REG_TYPE_FLOAT32, REG_TYPE_RAW = 5, 6, 7
ACCESS_MODES = {"RO": 0, "WO": 1, "RW": 2}

INTERFACE_REGISTERS = [
    ('InterfaceID_Val', 'StringReg', '0x0', '128', 'RO', 'InterfacePort'),
    ('InterfaceDisplayName_Val', 'StringReg', '0x80', '128', 'RO', 'InterfacePort'),
    ('TLVersionsAvailable_Val', 'IntReg', '0x100', '4', 'RO', 'InterfacePort'),
    ('InterfaceTLVersionMajor_Val', 'IntReg', '0x104', '4', 'RO', 'InterfacePort'),
    ('InterfaceTLVersionMinor_Val', 'IntReg', '0x108', '4', 'RO', 'InterfacePort'),
    ('DeviceUpdateList_Val', 'IntReg', '0x10000000', '4', 'WO', 'InterfacePort'),
    ('NrDevices_Val', 'IntReg', '0x10000004', '4', 'RO', 'InterfacePort'),
    ('DeviceSelector_Val', 'IntReg', '0x10000008', '4', 'RW', 'InterfacePort'),
    ('DeviceAccessStatus_Val', 'IntReg', '0x1000000C', '4', 'RO', 'InterfacePort'),
    ('DeviceID_Val', 'StringReg', '0x10000010', '128', 'RO', 'InterfacePort'),
    ('DeviceVendorName_Val', 'StringReg', '0x10000090', '64', 'RO', 'InterfacePort'),
    ('DeviceModelName_Val', 'StringReg', '0x100000D0', '64', 'RO', 'InterfacePort'),
    ('DeviceSerialNumber_Val', 'StringReg', '0x10000110', '64', 'RO', 'InterfacePort'),
    ('DeviceUserID_Val', 'StringReg', '0x10000150', '64', 'RO', 'InterfacePort'),
    ('DeviceUserID_Avail', 'IntReg', '0x10000190', '4', 'RO', 'InterfacePort'),
    ('DeviceTLVersionMajor_Val', 'IntReg', '0x10000194', '4', 'RO', 'InterfacePort'),
    ('DeviceTLVersionMinor_Val', 'IntReg', '0x10000198', '4', 'RO', 'InterfacePort'),
    ('DeviceUpdateTimeout_Val', 'IntReg', '0x1000019C', '4', 'RW', 'InterfacePort'),
    ('MagicReadZero_Val', 'IntReg', '0x0F000000', '4', 'RO', 'InterfacePort'),
    ('DeviceFeaturePersistenceStart_Val', 'IntReg', '0x0E000000', '4', 'WO', 'InterfacePort'),
    ('DeviceFeaturePersistenceEnd_Val', 'IntReg', '0x0E000004', '4', 'WO', 'InterfacePort'),
    ('DeviceRegistersStreamingStart_Val', 'IntReg', '0x0E000008', '4', 'WO', 'InterfacePort'),
    ('DeviceRegistersStreamingEnd_Val', 'IntReg', '0x0E00000C', '4', 'WO', 'InterfacePort'),
    ('DeviceIPAddress_Val', 'IntReg', '0x5FFFFF04', '4', 'RW', 'InterfacePort'),
    ('DeviceSubnetMask_Val', 'IntReg', '0x5FFFFF0C', '4', 'RW', 'InterfacePort'),
    ('DeviceGateway_Val', 'IntReg', '0x5FFFFF10', '4', 'RW', 'InterfacePort'),
    ('DeviceMACAddress_Val', 'IntReg', '0x5FFFFF14', '8', 'RW', 'InterfacePort'),
    ('DeviceForceIP_Val', 'IntReg', '0x5FFFFF1C', '4', 'RW', 'InterfacePort'),
    ('DeviceForceIPAddress_Val', 'IntReg', '0x5FFFFF20', '4', 'RW', 'InterfacePort'),
    ('DeviceForceSubnetMask_Val', 'IntReg', '0x5FFFFF24', '4', 'RW', 'InterfacePort'),
    ('DeviceForceGateway_Val', 'IntReg', '0x5FFFFF28', '4', 'RW', 'InterfacePort'),
    ('Authentication_Val', 'IntReg', '0x5FFFFF2C', '4', 'RO', 'InterfacePort'),
]

LOCALDEVICE_REGISTERS = [
    ('DeviceID_Val', 'StringReg', '0x0', '128', 'RO', 'DevicePort'),
    ('DeviceSerialNumber_Val', 'StringReg', '0x80', '64', 'RO', 'DevicePort'),
    ('DeviceUserID_Val', 'StringReg', '0xC0', '64', 'RO', 'DevicePort'),
    ('DeviceVendorName_Val', 'StringReg', '0x100', '64', 'RO', 'DevicePort'),
    ('DeviceModelName_Val', 'StringReg', '0x140', '64', 'RO', 'DevicePort'),
    ('DeviceVersion_Val', 'StringReg', '0x180', '64', 'RO', 'DevicePort'),
    ('DeviceManufacturerInfo_Val', 'StringReg', '0x1C0', '64', 'RO', 'DevicePort'),
    ('DeviceDisplayName_Val', 'StringReg', '0x200', '128', 'RO', 'DevicePort'),
    ('DeviceAccessStatus_Val', 'IntReg', '0x280', '4', 'RO', 'DevicePort'),
    ('DeviceUserID_Avail', 'IntReg', '0x284', '4', 'RO', 'DevicePort'),
    ('NrStreams_Val', 'IntReg', '0x10000000', '4', 'RO', 'DevicePort'),
    ('StreamSelector_Val', 'IntReg', '0x10000004', '4', 'RW', 'DevicePort'),
    ('StreamID_Val', 'StringReg', '0x10000010', '128', 'RO', 'DevicePort'),
    ('DeviceEventEngineControl_Impl', 'IntReg', '0x20000000', '4', 'RO', 'DevicePort'),
    ('DeviceEventsThreadSchedulingPolicy_Impl', 'IntReg', '0x20000004', '4', 'RO', 'DevicePort'),
    ('DeviceEventsThreadSchedulingPolicy_Val', 'IntReg', '0x20000008', '4', 'RW', 'DevicePort'),
    ('DeviceEventsThreadPriority_Val', 'IntReg', '0x2000000C', '4', 'RW', 'DevicePort'),
    ('DeviceEventsThreadApplyPriority_Val', 'IntReg', '0x20000010', '4', 'WO', 'DevicePort'),
    ('MagicReadZero_Val', 'IntReg', '0x0F000000', '4', 'RO', 'DevicePort'),
    ('DeviceFeaturePersistenceStart_Val', 'IntReg', '0x0E000000', '4', 'WO', 'DevicePort'),
    ('DeviceFeaturePersistenceEnd_Val', 'IntReg', '0x0E000004', '4', 'WO', 'DevicePort'),
    ('DeviceRegistersStreamingStart_Val', 'IntReg', '0x0E000008', '4', 'WO', 'DevicePort'),
    ('DeviceRegistersStreamingEnd_Val', 'IntReg', '0x0E00000C', '4', 'WO', 'DevicePort'),
    ('ConnectionStatus_Val', 'IntReg', '0x50000000', '4', 'RO', 'DevicePort'),
    ('UpdateConnectionStatus_Val', 'IntReg', '0x50000004', '4', 'WO', 'DevicePort'),
    ('EventNotification_Val', 'IntReg', '0x50000114', '4', 'RW', 'DevicePort'),
    ('EventDeviceLost_Val', 'IntReg', '0x00', '4', 'RO', 'HintEventPort'),
]

DATASTREAM_REGISTERS = [
    ('StreamID_Val', 'StringReg', '0x0', '128', 'RO', 'StreamPort'),
    ('StreamAnnouncedBufferCount_Val', 'IntReg', '0x10000000', '4', 'RO', 'StreamPort'),
    ('StreamAnnounceBufferMinimum_Val', 'IntReg', '0x10000004', '4', 'RO', 'StreamPort'),
    ('StreamBufferHandlingMode_Val', 'IntReg', '0x10000008', '4', 'RW', 'StreamPort'),
    ('StreamAcquisitionActive_Val', 'IntReg', '0x1000000C', '4', 'RO', 'StreamPort'),
    ('ModifiesPayload_Val', 'IntReg', '0x10000010', '4', 'RO', 'StreamPort'),
    ('PayloadSize_Val', 'IntReg', '0x10000014', '4', 'RO', 'StreamPort'),
    ('StreamThreadSchedulingPolicy_Impl', 'IntReg', '0x20000000', '4', 'RO', 'StreamPort'),
    ('StreamThreadSchedulingPolicy_Val', 'IntReg', '0x20000004', '4', 'RW', 'StreamPort'),
    ('StreamThreadPriority_Val', 'IntReg', '0x20000008', '4', 'RW', 'StreamPort'),
    ('StreamThreadApplyPriority_Val', 'IntReg', '0x2000000C', '4', 'WO', 'StreamPort'),
    ('StreamAuxiliaryBufferCount_Val', 'IntReg', '0x20000010', '4', 'RW', 'StreamPort'),
    ('MagicReadZero_Val', 'IntReg', '0x0F000000', '4', 'RO', 'StreamPort'),
    ('DeviceFeaturePersistenceStart_Val', 'IntReg', '0x0E000000', '4', 'WO', 'StreamPort'),
    ('DeviceFeaturePersistenceEnd_Val', 'IntReg', '0x0E000004', '4', 'WO', 'StreamPort'),
    ('DeviceRegistersStreamingStart_Val', 'IntReg', '0x0E000008', '4', 'WO', 'StreamPort'),
    ('DeviceRegistersStreamingEnd_Val', 'IntReg', '0x0E00000C', '4', 'WO', 'StreamPort'),
    ('StreamLostFrameCount_Val', 'IntReg', '0x50000000', '4', 'RO', 'StreamPort'),
    ('EventNotification_Val', 'IntReg', '0x50000004', '4', 'RW', 'StreamPort'),
    ('EventBuffersDiscarded_Val', 'IntReg', '0x00', '4', 'RO', 'BuffersDiscardedEventPort'),
    ('EventBuffersDiscardedDeviceCount_Val', 'IntReg', '0x04', '4', 'RO', 'BuffersDiscardedEventPort'),
    ('EventBuffersDiscardedProducerCount_Val', 'IntReg', '0x08', '4', 'RO', 'BuffersDiscardedEventPort'),
]

REMOTEDEVICE_REGISTERS = [
    ('ROIWidth_Val', 'IntReg', '0x50000000', '4', 'RO', 'Device'),
    ('ROIHeight_Val', 'IntReg', '0x50000004', '4', 'RO', 'Device'),
    ('AcquisitionFrameRate_Val', 'FloatReg', '0x50000008', '4', 'RW', 'Device'),
    ('AcquisitionFrameRateMin_Val', 'FloatReg', '0x5000000C', '4', 'RO', 'Device'),
    ('AcquisitionFrameRateMax_Val', 'FloatReg', '0x50000010', '4', 'RO', 'Device'),
    ('PayloadSize_Val', 'IntReg', '0x50000014', '4', 'RO', 'Device'),
    ('TriggerSelector_Val', 'IntReg', '0x50000F30', '4', 'RW', 'Device'),
    ('TriggerSoftware_Val', 'IntReg', '0x50000F34', '4', 'WO', 'Device'),
    ('TriggerSource_Val', 'IntReg', '0x50000F38', '4', 'RW', 'Device'),
    ('TriggerMode_Val', 'IntReg', '0x50000F3C', '4', 'RW', 'Device'),
    ('LineSelector_Val', 'IntReg', '0x50000F40', '4', 'RW', 'Device'),
    ('LineMode_Val', 'IntReg', '0x50000F44', '4', 'RW', 'Device'),
    ('LineSource_Val', 'IntReg', '0x50000F48', '4', 'RW', 'Device'),
    ('Line1_TriggerSource_Avail_Calc', 'IntReg', '0x50000F4C', '4', 'RO', 'Device'),
    ('Line2_TriggerSource_Avail_Calc', 'IntReg', '0x50000F50', '4', 'RO', 'Device'),
    ('Line3_TriggerSource_Avail_Calc', 'IntReg', '0x50000F54', '4', 'RO', 'Device'),
    ('Line4_TriggerSource_Avail_Calc', 'IntReg', '0x50000F58', '4', 'RO', 'Device'),
    ('LineOutput_Avail_Calc', 'IntReg', '0x50000F5C', '4', 'RO', 'Device'),
    ('TimerDuration_Val', 'FloatReg', '0x50000F60', '4', 'RW', 'Device'),
    ('TimerDurationMin_Val', 'FloatReg', '0x50000F64', '4', 'RO', 'Device'),
    ('TimerDurationMax_Val', 'FloatReg', '0x50000F68', '4', 'RO', 'Device'),
    ('TimerDelay_Val', 'FloatReg', '0x50000F6C', '4', 'RW', 'Device'),
    ('TimerDelayMin_Val', 'FloatReg', '0x50000F70', '4', 'RO', 'Device'),
    ('TimerDelayMax_Val', 'FloatReg', '0x50000F74', '4', 'RO', 'Device'),
    ('TimerTriggerSource_Val', 'IntReg', '0x50000F78', '4', 'RW', 'Device'),
    ('AcquisitionMode_Val', 'IntReg', '0x50000F7C', '4', 'RW', 'Device'),
    ('HDREnable_Val', 'IntReg', '0x50000F80', '4', 'RW', 'Device'),
    ('AcquisitionStart_Val', 'IntReg', '0x50000018', '4', 'WO', 'Device'),
    ('AcquisitionStop_Val', 'IntReg', '0x5000001C', '4', 'WO', 'Device'),
    ('ChunkModeActive_Val', 'IntReg', '0x50000020', '4', 'RO', 'Device'),
    ('ChunkScan3dOutputMode_Val', 'IntReg', '0x50000024', '4', 'RO', 'Device'),
    ('AcquisitionPriority_Val', 'IntReg', '0x50000028', '4', 'RW', 'Device'),
    ('GenDCFlowMappingTable_Len', 'IntReg', '0x50000048', '4', 'RO', 'Device'),
    ('GenDCDescriptor_Len', 'IntReg', '0x5000004C', '4', 'RO', 'Device'),
    ('LightBrightness_Val', 'IntReg', '0x50000050', '4', 'RW', 'Device'),
    ('ExposureTime_Val', 'IntReg', '0x50000054', '4', 'RW', 'Device'),
    ('ExposureTimeMin_Val', 'IntReg', '0x5000005C', '4', 'RO', 'Device'),
    ('ExposureTimeMax_Val', 'IntReg', '0x50000060', '4', 'RO', 'Device'),
    ('AutoAdjustAOIWidth_Val', 'IntReg', '0x50000064', '4', 'RW', 'Device'),
    ('AutoAdjustAOIWidthMax_Val', 'IntReg', '0x50000068', '4', 'RO', 'Device'),
    ('AutoAdjustAOIOffsetX_Val', 'IntReg', '0x5000006C', '4', 'RW', 'Device'),
    ('AutoAdjustAOIOffsetXMax_Val', 'IntReg', '0x50000070', '4', 'RO', 'Device'),
    ('AutoAdjustAOIHeight_Val', 'IntReg', '0x50000074', '4', 'RW', 'Device'),
    ('AutoAdjustAOIHeightMax_Val', 'IntReg', '0x50000078', '4', 'RO', 'Device'),
    ('AutoAdjustAOIOffsetY_Val', 'IntReg', '0x5000007C', '4', 'RW', 'Device'),
    ('AutoAdjustAOIOffsetYMax_Val', 'IntReg', '0x50000080', '4', 'RO', 'Device'),
    ('Decimation_Val', 'IntReg', '0x50000084', '4', 'RW', 'Device'),
    ('AutoAdjust_Val', 'IntReg', '0x50000088', '4', 'RW', 'Device'),
    ('Gain_Val', 'IntReg', '0x5000008C', '4', 'RW', 'Device'),
    ('DeviceModelName_Val', 'StringReg', '0x50000090', '64', 'RO', 'Device'),
    ('DeviceVendorName_Val', 'StringReg', '0x500000D0', '64', 'RO', 'Device'),
    ('DeviceVersion_Val', 'StringReg', '0x50000110', '64', 'RO', 'Device'),
    ('DeviceFirmwareVersion_Val', 'StringReg', '0x50000150', '64', 'RO', 'Device'),
    ('DeviceSerialNumber_Val', 'StringReg', '0x50000190', '64', 'RO', 'Device'),
    ('DeviceTemperatureCPU_Val', 'FloatReg', '0x500001D0', '4', 'RO', 'Device'),
    ('DeviceTemperatureLightEngine_Val', 'FloatReg', '0x500001D8', '4', 'RO', 'Device'),
    ('DeviceTemperatureImageSensor_Val', 'FloatReg', '0x500001DC', '4', 'RO', 'Device'),
    ('DeviceTemperatureLED_Val', 'FloatReg', '0x500001E0', '4', 'RO', 'Device'),
    ('DeviceTemperatureInternalHousing_Val', 'FloatReg', '0x500001E4', '4', 'RO', 'Device'),
    ('Engine3D_Val', 'IntReg', '0x500001E8', '4', 'RW', 'Device'),
    ('StackSize_Val', 'IntReg', '0x500001EC', '4', 'RW', 'Device'),
    ('Projection2D_Val', 'IntReg', '0x500001F0', '4', 'RW', 'Device'),
    ('MedianFilterEnable_Val', 'IntReg', '0x500001F4', '4', 'RW', 'Device'),
    ('OutlierFilterEnable_Val', 'IntReg', '0x500001F8', '4', 'RW', 'Device'),
    ('OutlierFilterSigma_Val', 'FloatReg', '0x500001FC', '4', 'RW', 'Device'),
    ('OutlierFilterSigmaMin_Val', 'FloatReg', '0x50000200', '4', 'RO', 'Device'),
    ('OutlierFilterSigmaMax_Val', 'FloatReg', '0x50000204', '4', 'RO', 'Device'),
    ('OutlierFilterMinClusterSize_Val', 'IntReg', '0x50000208', '4', 'RW', 'Device'),
    ('OutlierFilterMinClusterSizeMin_Val', 'IntReg', '0x5000020C', '4', 'RO', 'Device'),
    ('OutlierFilterMinClusterSizeMax_Val', 'IntReg', '0x50000210', '4', 'RO', 'Device'),
    ('ExtendedWorkingArea_Val', 'IntReg', '0x50000224', '4', 'RW', 'Device'),
    ('ComponentEnableIntensity_Val', 'IntReg', '0x50000228', '4', 'RW', 'Device'),
    ('ComponentEnableConfidence_Val', 'IntReg', '0x5000022C', '4', 'RW', 'Device'),
    ('ComponentEnableRange_Val', 'IntReg', '0x50000230', '4', 'RO', 'Device'),
    ('SmoothingFilterEnable_Val', 'IntReg', '0x50000234', '4', 'RW', 'Device'),
    ('SmoothingFilterKernel_Val', 'IntReg', '0x50000238', '4', 'RW', 'Device'),
    ('SmoothingFilterKernelMin_Val', 'IntReg', '0x5000023C', '4', 'RO', 'Device'),
    ('SmoothingFilterKernelMax_Val', 'IntReg', '0x50000240', '4', 'RO', 'Device'),
    ('WorkingAreaCFilter_Val', 'IntReg', '0x50000244', '4', 'RW', 'Device'),
    ('WorkingAreaCMin_Val', 'IntReg', '0x50000248', '4', 'RW', 'Device'),
    ('WorkingAreaCMinMin_Val', 'IntReg', '0x5000024C', '4', 'RO', 'Device'),
    ('WorkingAreaCMinMax_Val', 'IntReg', '0x50000250', '4', 'RO', 'Device'),
    ('WorkingAreaCMax_Val', 'IntReg', '0x50000254', '4', 'RW', 'Device'),
    ('WorkingAreaCMaxMin_Val', 'IntReg', '0x50000258', '4', 'RO', 'Device'),
    ('WorkingAreaCMaxMax_Val', 'IntReg', '0x5000025C', '4', 'RO', 'Device'),
    ('ConfidenceThreshold_Val', 'IntReg', '0x50001F30', '4', 'RW', 'Device'),
    ('ConfidenceThresholdMax_Val', 'IntReg', '0x50001F34', '4', 'RO', 'Device'),
    ('ConfidenceThresholdMin_Val', 'IntReg', '0x50001F38', '4', 'RO', 'Device'),
    ('ConfidenceFilterEnable_Val', 'IntReg', '0x50001F3C', '4', 'RW', 'Device'),
    ('Timer0Assigned_Calc', 'IntReg', '0x50001F40', '4', 'RO', 'Device'),
    ('PixelFormat_Val', 'IntReg', '0x50000A24', '4', 'RW', 'Device'),
    ('AcquisitionEngine_Val', 'IntReg', '0x50000A28', '4', 'RW', 'Device'),
    ('Scan3dCoordinateScale_Val', 'FloatReg', '0x50000A2C', '4', 'RO', 'Device'),
    ('Scan3dCoordinateOffset_Val', 'FloatReg', '0x50000A30', '4', 'RO', 'Device'),
    ('Scan3dAxisMin_Val', 'FloatReg', '0x50000A34', '4', 'RO', 'Device'),
    ('Scan3dAxisMax_Val', 'FloatReg', '0x50000A38', '4', 'RO', 'Device'),
    ('Scan3dAxisMinStart_Val', 'FloatReg', '0x50000A3C', '4', 'RO', 'Device'),
    ('Scan3dAxisMaxStart_Val', 'FloatReg', '0x50000A40', '4', 'RO', 'Device'),
    ('Scan3dCoordinateSelector_Val', 'IntReg', '0x50000A44', '4', 'RW', 'Device'),
    ('ChunkTimestamp_Val', 'IntReg', '0x0', '8', 'RO', 'TimestampChunkPort'),
    ('ChunkOvertriggerCounter_Val', 'IntReg', '0x0', '8', 'RO', 'OvertriggerCounterChunkPort'),
    ('ChunkCRC_Val', 'IntReg', '0x0', '8', 'RO', 'CRCChunkPort'),
    ('GenDCFlowMappingTable', 'Register', '0x50001000', 'p:GenDCFlowMappingTable_Len', 'RO', 'Device'),
    ('GenDCDescriptor', 'Register', '0x50002000', 'p:GenDCDescriptor_Len', 'RO', 'Device'),
    ('UserSetSelector_Val', 'IntReg', '0x50003000', '4', 'RW', 'Device'),
    ('UserSetCurrent_Val', 'IntReg', '0x50003004', '4', 'RO', 'Device'),
    ('UserSetLoad_Val', 'IntReg', '0x50003008', '4', 'WO', 'Device'),
    ('UserSetSave_Val', 'IntReg', '0x5000300C', '4', 'WO', 'Device'),
    ('UserSetDefault_Val', 'IntReg', '0x50003010', '4', 'RW', 'Device'),
    ('DeviceReset_Val', 'IntReg', '0x50003014', '4', 'WO', 'Device'),
    ('SettingsRead_Val', 'IntReg', '0x50009018', '4', 'WO', 'Device'),
    ('SettingsReadContent_Val', 'StringReg', '0x50007018', '4096', 'RO', 'Device'),
    ('SettingsWrite_Val', 'StringReg', '0x50008018', '4096', 'WO', 'Device'),
]

REMOTEDEVICE_CATEGORIES = """
DeviceControl ImageFormatControl TransportLayerControl AcquisitionControl DigitalIOControl
CounterAndTimerControl AutoAdjustAOI LightControl AnalogControl ChunkDataControl Scan3dControl
Filter3dControl MedianFilter SmoothingFilter OutlierFilter WorkingAreaFilter ConfidenceFilter UserSetControl
""".split()
# Register nodes of the remote device port carry no NameSpace, except these (Custom) and the two raw data
# blocks, which are standard features.
REMOTEDEVICE_CUSTOM_REGISTERS = """
LineOutput_Avail_Calc Timer0Assigned_Calc DeviceTemperatureCPU_Val DeviceTemperatureLightEngine_Val
DeviceTemperatureImageSensor_Val DeviceTemperatureLED_Val DeviceTemperatureInternalHousing_Val ConfidenceThreshold_Val
ConfidenceThresholdMax_Val ConfidenceThresholdMin_Val ConfidenceFilterEnable_Val ChunkTimestamp_Val
ChunkOvertriggerCounter_Val ChunkCRC_Val
""".split()
REMOTEDEVICE_STANDARD_REGISTERS = ["GenDCFlowMappingTable", "GenDCDescriptor"]
# How a caching engine may keep a register of the remote device port; the others carry no Cachable and
# are cached as the schema's default says.  NoCache: computed from the product's copies, or a reading
# that changes by itself.  WriteAround: the sensor keeps something else than the value written.
REMOTEDEVICE_CACHING = {
    "AcquisitionFrameRate_Val": "WriteAround",
    "Line1_TriggerSource_Avail_Calc": "NoCache",
    "Line2_TriggerSource_Avail_Calc": "NoCache",
    "Line3_TriggerSource_Avail_Calc": "NoCache",
    "Line4_TriggerSource_Avail_Calc": "NoCache",
    "LineOutput_Avail_Calc": "NoCache",
    "TimerDuration_Val": "WriteAround",
    "TimerDelay_Val": "WriteAround",
    "AcquisitionPriority_Val": "WriteAround",
    "ExposureTime_Val": "WriteThrough",
    "DeviceTemperatureCPU_Val": "NoCache",
    "DeviceTemperatureLightEngine_Val": "NoCache",
    "DeviceTemperatureImageSensor_Val": "NoCache",
    "DeviceTemperatureLED_Val": "NoCache",
    "DeviceTemperatureInternalHousing_Val": "NoCache",
    "Timer0Assigned_Calc": "NoCache",
}
REMOTEDEVICE_LAST_PORTS = ["EventPort", "TimestampChunkPort", "OvertriggerCounterChunkPort", "CRCChunkPort"]

FILE_NAMES = [f"Zentrov_Quorvel_{module}_1_0_0_261002141028.xml"
              for module in ("System", "Interface", "Localdevice", "Datastream", "Remotedevice")]

# What each document must hold.  "order" is the full node order where the document's description gives
# it; the remote device document's order is checked by its structure (see check_remote_order).
DOCUMENTS = {
    "Zentrov_Quorvel_System_1_0_0_261002141028.xml": dict(
        transport_layer=True, port="TLPort", order=SYSTEM_ORDER, registers=SYSTEM_REGISTERS,
        counts=dict(Category=3, String=7, Enumeration=1, Integer=7, Command=5, IntSwissKnife=3, StringReg=8,
                    IntReg=12, Port=2, EnumEntry=1)),
    "Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml": dict(
        transport_layer=True, port="StreamPort", order=DATASTREAM_ORDER, registers=DATASTREAM_REGISTERS,
        counts=dict(Category=6, String=1, Enumeration=4, Integer=10, Command=5, StringReg=1, IntReg=21, Port=2,
                    EnumEntry=7)),
    "Zentrov_Quorvel_Interface_1_0_0_261002141028.xml": dict(
        transport_layer=True, port="InterfacePort", order=INTERFACE_ORDER, registers=INTERFACE_REGISTERS,
        counts=dict(Category=3, String=6, Enumeration=2, Integer=15, Command=6, IntSwissKnife=4, StringReg=7,
                    IntReg=25, Port=1, EnumEntry=8)),
    "Zentrov_Quorvel_Localdevice_1_0_0_261002141028.xml": dict(
        transport_layer=True, port="DevicePort", order=LOCALDEVICE_ORDER, registers=LOCALDEVICE_REGISTERS,
        counts=dict(Category=6, String=8, Enumeration=5, Integer=5, IntSwissKnife=4, Command=6, StringReg=9,
                    IntReg=18, Port=2, EnumEntry=9)),
    "Zentrov_Quorvel_Remotedevice_1_0_0_261002141028.xml": dict(
        registers=REMOTEDEVICE_REGISTERS, streamable=50, locked=34,
        counts=dict(Category=19, Port=5, Enumeration=36, Integer=35, Float=18, Boolean=12, Command=8, String=7,
                    IntSwissKnife=6, SwissKnife=1, IntReg=81, FloatReg=23, StringReg=7, Register=2, EnumEntry=86)),
}


class Failures:
    def __init__(self):
        self.items = []

    def check(self, condition, document, message):
        if not condition:
            self.items.append(f"{document}: {message}")
        return condition


def local(tag):
    return tag.split("}", 1)[1] if tag.startswith("{") else tag


def child(node, name):
    return node.find(Q + name)


def child_text(node, name):
    element = child(node, name)
    return None if element is None else element.text


def check_text_form(name, data, f):
    f.check(all(b < 0x80 for b in data), name, "holds a byte outside 7-bit ASCII")
    f.check(b"\r" not in data, name, "holds a carriage return")
    f.check(data.endswith(b"\n") and not data.endswith(b"\n\n"), name, "last line not ended by a single LF")
    f.check(not data.startswith(b"<?xml"), name, "starts with an XML declaration")
    f.check(b"<!--" not in data, name, "holds a comment")
    f.check(b"\0" not in data, name, "holds a zero byte")
    text = data.decode("ascii", errors="replace")
    lines = text.split("\n")[:-1]
    f.check(lines[-1] == "</RegisterDescription>", name, "last line is not the root end tag")
    start_end = next((i for i, line in enumerate(lines) if line.endswith(">")), None)
    if not f.check(start_end is not None, name, "root start tag never ends"):
        return
    for number, line in enumerate(lines[start_end + 1:-1], start_end + 2):
        f.check(any(form.fullmatch(line) for form in LINE_FORMS), name,
                f"line {number} is not one start tag, end tag or element with its text: {line!r}")
    check_root_start_tag(name, lines[:start_end + 1], f)


def check_root_start_tag(name, lines, f):
    f.check(lines[0].startswith("<RegisterDescription "), name, "does not begin with the root start tag")
    found = []
    for line in lines:
        attributes = re.findall(r'([A-Za-z:]+)="([^"]*)"', line)
        f.check(len(attributes) == 1, name, f"root start tag line does not hold exactly one attribute: {line!r}")
        found.extend(attributes)
    f.check([a for a, _ in found] == [a for a, _ in ROOT_ATTRIBUTES], name,
            f"root attributes {[a for a, _ in found]} not in the expected order")
    values = dict(found)
    for attribute, expected in ROOT_ATTRIBUTES:
        if expected is not None:
            f.check(values.get(attribute) == expected, name, f"root attribute {attribute}={values.get(attribute)!r}")
    f.check(PRODUCT_GUID.fullmatch(values.get("ProductGuid", "")) is not None, name,
            "ProductGuid is not a lower-case GUID")
    f.check(VERSION_GUID.fullmatch(values.get("VersionGuid", "")) is not None, name,
            "VersionGuid is not an upper-case GUID")
    return values


def root_values(data):
    head = data.decode("ascii", errors="replace").split(">", 1)[0]
    return dict(re.findall(r'([A-Za-z:]+)="([^"]*)"', head))


def check_references(name, nodes, f):
    names = [n.get("Name") for n in nodes]
    duplicates = [n for n, c in collections.Counter(names).items() if c > 1]
    f.check(not duplicates, name, f"node names used twice: {duplicates}")
    known = set(names)
    for node in nodes:
        for element in node.iter():
            tag = local(element.tag)
            if re.fullmatch(r"p[A-Z][A-Za-z]*", tag):
                f.check(element.text in known, name,
                        f"{node.get('Name')}: {tag} names {element.text!r}, which is no node of the document")


def check_counts(name, nodes, root, expected, f):
    counts = collections.Counter(local(n.tag) for n in nodes)
    counts["EnumEntry"] = len(root.findall(f".//{Q}EnumEntry"))
    f.check(dict(counts) == expected, name, f"node kinds {dict(sorted(counts.items()))}, expected "
            f"{dict(sorted(expected.items()))}")


def check_registers(name, nodes, table, f):
    features = features_of_categories(nodes)
    registers = [n for n in nodes if local(n.tag) in REGISTER_KINDS]
    f.check([r.get("Name") for r in registers] == [row[0] for row in table], name,
            "register nodes differ from the register table in names or order")
    rows = {row[0]: row for row in table}
    for register in registers:
        row = rows.get(register.get("Name"))
        if row is None:
            continue
        _, kind, address, length, access, port = row
        plength = child_text(register, "pLength")
        found = (local(register.tag), child_text(register, "Address"),
                 "p:" + plength if plength else child_text(register, "Length"),
                 child_text(register, "AccessMode"), child_text(register, "pPort"))
        f.check(found == (kind, address, length, access, port), name,
                f"register {row[0]} is {found}, the table says {row[1:]}")
        f.check(re.fullmatch(r"0x[0-9A-F]+", found[1] or "") is not None, name,
                f"register {row[0]} address {found[1]!r} not written 0x with upper-case digits")
        # A register that is itself a feature (a raw data block shown in a category) has its own visibility.
        f.check(row[0] in features or child_text(register, "Visibility") == "Invisible", name,
                f"register {row[0]} is not Invisible")


def features_of_categories(nodes):
    return {p.text for n in nodes if local(n.tag) == "Category" for p in n.findall(Q + "pFeature")}


def check_transport_layer_conventions(name, nodes, port, f):
    features = features_of_categories(nodes)
    for node in nodes:
        node_name, kind = node.get("Name"), local(node.tag)
        visibility = child_text(node, "Visibility")
        f.check(visibility is not None, name, f"{node_name} has no Visibility")
        present = [t for t in TEXT_ELEMENTS if child(node, t) is not None]
        if kind == "Port":
            f.check(present == ["ToolTip", "Description"] and visibility == "Invisible", name,
                    f"port {node_name} must carry ToolTip and Description and be Invisible")
        elif node_name == "Root":
            f.check(not present, name, "Root carries texts")
        elif visibility != "Invisible":
            f.check(present == list(TEXT_ELEMENTS), name, f"{node_name} lacks one of ToolTip, Description, "
                    "DisplayName")
            f.check(kind == "Category" or node_name in features, name, f"visible {node_name} is in no category")
        else:
            f.check(not present, name, f"invisible {node_name} carries texts")
        if kind in REGISTER_KINDS:
            f.check(node.get("NameSpace") in (None, "Custom"), name, f"register {node_name} has a NameSpace")
            if kind == "IntReg":
                f.check(child_text(node, "Endianess") == "LittleEndian", name, f"{node_name} not LittleEndian")
    ports = [n for n in nodes if local(n.tag) == "Port"]
    f.check(ports and ports[0].get("Name") == port and ports[0].get("NameSpace") == "Standard", name,
            f"the module's port {port} is not the first port or not Standard")


def check_remote_order(name, nodes, table, f):
    names = [n.get("Name") for n in nodes]
    kinds = [local(n.tag) for n in nodes]
    f.check(names[:2] == ["Root", "Device"], name, "does not begin with Root and the port Device")
    categories = [n for n, k in zip(names, kinds) if k == "Category" and n != "Root"]
    f.check(categories == REMOTEDEVICE_CATEGORIES, name, f"categories {categories} not in the expected order")
    f.check(names[2:2 + len(categories)] == categories, name, "categories do not follow Root and Device")
    f.check(names[-4:] == REMOTEDEVICE_LAST_PORTS, name, f"does not end with the ports {REMOTEDEVICE_LAST_PORTS}")
    body = names[2 + len(categories):-4]
    body_kinds = kinds[2 + len(categories):-4]
    first_register = next((i for i, k in enumerate(body_kinds) if k in REGISTER_KINDS), len(body))
    f.check(body[first_register:] == [row[0] for row in table], name,
            "the register nodes do not close the node list in register table order")
    f.check(not any(k in ("Category", "Port") for k in body_kinds), name,
            "a category or port stands among the features")


def check_remote_conventions(name, nodes, expected, f):
    features = features_of_categories(nodes)
    streamable, locked = 0, 0
    for node in nodes:
        node_name, kind = node.get("Name"), local(node.tag)
        present = [t for t in TEXT_ELEMENTS if child(node, t) is not None]
        visibility = child_text(node, "Visibility")
        if kind == "Category" and node_name != "Root":
            f.check(present == list(TEXT_ELEMENTS) and child_text(node, "ImposedAccessMode") == "RO", name,
                    f"category {node_name} lacks its texts or ImposedAccessMode RO")
        elif node_name in features and node_name != "TLParamsLocked":
            f.check(present == list(TEXT_ELEMENTS) and visibility is not None, name,
                    f"feature {node_name} lacks ToolTip, Description, DisplayName or Visibility")
        elif kind == "Port":
            f.check(present == ["ToolTip", "Description"] and visibility == "Invisible", name,
                    f"port {node_name} must carry ToolTip and Description and be Invisible")
        elif kind not in REGISTER_KINDS and node_name not in ("Root", "TLParamsLocked"):
            f.check(not present, name, f"auxiliary node {node_name} carries texts")
            f.check(visibility == ("Invisible" if node_name != "LockSensorROI" else None), name,
                    f"auxiliary node {node_name} has Visibility {visibility}")
            f.check(node.get("NameSpace") in (None, "Custom"), name, f"auxiliary node {node_name} is not Custom")
        if kind in REGISTER_KINDS:
            namespace = ("Custom" if node_name in REMOTEDEVICE_CUSTOM_REGISTERS else
                         "Standard" if node_name in REMOTEDEVICE_STANDARD_REGISTERS else None)
            f.check(node.get("NameSpace") == namespace, name,
                    f"register {node_name} has NameSpace {node.get('NameSpace')}, expected {namespace}")
            caching = REMOTEDEVICE_CACHING.get(node_name)
            f.check(child_text(node, "Cachable") == caching, name,
                    f"register {node_name} has Cachable {child_text(node, 'Cachable')}, expected {caching}")
        if kind == "IntReg":
            chunk = child_text(node, "pPort") != "Device"
            f.check(child_text(node, "Length") == ("8" if chunk else "4") and
                    child_text(node, "Sign") == "Unsigned" and child_text(node, "Endianess") == "LittleEndian",
                    name, f"{node_name} is not an unsigned little-endian register of its length")
        if kind == "FloatReg":
            f.check(child_text(node, "Length") == "4" and child_text(node, "Endianess") == "LittleEndian", name,
                    f"{node_name} is not a 4-byte little-endian float")
        if kind in ("Integer", "Float"):
            f.check(child(node, "Representation") is None, name, f"{node_name} carries a Representation")
        if child_text(node, "Streamable") == "Yes":
            streamable += 1
        if child_text(node, "pIsLocked") == "TLParamsLocked":
            locked += 1
    f.check(streamable == expected["streamable"], name, f"{streamable} streamable features")
    f.check(locked == expected["locked"], name, f"{locked} features locked by TLParamsLocked")


def register_rows(program, module):
    """The module's register map as the library prints it: address -> (id, type, length, access, variable)."""
    output = subprocess.run([program, module], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in output.splitlines():
        reg_id, reg_type, address, length, access, variable = line.split()
        rows[int(address, 16)] = (int(reg_id), int(reg_type), int(length), int(access), variable == "1")
    return rows


def value_type_of(register):
    kind, length = local(register.tag), child_text(register, "Length")
    signed = child_text(register, "Sign") == "Signed"
    if kind == "StringReg":
        return REG_TYPE_STRING
    if kind == "Register":
        return REG_TYPE_RAW
    if kind == "FloatReg":
        return REG_TYPE_FLOAT64 if length == "8" else REG_TYPE_FLOAT32
    if length == "8":
        return REG_TYPE_INT64 if signed else REG_TYPE_UINT64
    return REG_TYPE_INT32 if signed else REG_TYPE_UINT32


def check_library_registers(name, data, nodes, port, rows, ids, document_id, f, raw_lengths=None,
                            whole_map=False):
    """Every register node on the module's port is a register of the library's map at the same address,
    with the same id, value type, length and access, of variable size exactly when the node takes its
    length from another node; with whole_map the map holds no other register; the document register holds
    exactly the document."""
    raw_lengths = raw_lengths or {}
    seen_ids = set()
    for register in nodes:
        if local(register.tag) not in REGISTER_KINDS or child_text(register, "pPort") != port:
            continue
        reg_name = register.get("Name")
        address = int(child_text(register, "Address"), 16)
        row = rows.get(address)
        if not f.check(row is not None, name, f"register {reg_name} at {address:#x}: no register of the "
                       "library's map starts there"):
            continue
        seen_ids.add(row[0])
        variable = child_text(register, "pLength") is not None
        length = raw_lengths.get(reg_name, -1) if variable else int(child_text(register, "Length") or -1)
        expected = (ids.get(reg_name), value_type_of(register), length,
                    ACCESS_MODES.get(child_text(register, "AccessMode")), variable)
        f.check(row == expected, name,
                f"register {reg_name} is (id, type, length, access, variable) {expected} in the document, "
                f"{row} in the library")
    missing = sorted(set(ids.values()) - seen_ids)
    f.check(not missing, name,
            f"register ids {missing} not matched between the document and the library's map")
    extra = sorted(row[0] for row in rows.values() if row[0] not in seen_ids and row[0] != document_id)
    f.check(not whole_map or not extra, name, f"registers {extra} of the library's map have no register node")
    document_row = rows.get(0xF0000000)
    f.check(document_row == (document_id, REG_TYPE_STRING, len(data), ACCESS_MODES["RO"], False), name,
            f"document register at 0xF0000000 is {document_row}, expected read-only text {document_id} of "
            f"{len(data)} bytes")


def check_document(directory, file_name, expected, f):
    with open(f"{directory}/{file_name}", "rb") as stream:
        data = stream.read()
    check_text_form(file_name, data, f)
    root = ET.fromstring(data)
    if not f.check(root.tag == Q + "RegisterDescription", file_name, "root is not a GenApi RegisterDescription"):
        return data
    nodes = list(root)
    check_references(file_name, nodes, f)
    check_counts(file_name, nodes, root, expected["counts"], f)
    check_registers(file_name, nodes, expected["registers"], f)
    if expected.get("transport_layer"):
        f.check([n.get("Name") for n in nodes] == expected["order"], file_name, "nodes not in the documented order")
        check_transport_layer_conventions(file_name, nodes, expected["port"], f)
    else:
        check_remote_order(file_name, nodes, expected["registers"], f)
        check_remote_conventions(file_name, nodes, expected, f)
    return data


def main(argv):
    args = argv[1:]
    program = None
    if len(args) == 3 and args[1] == "--register-rows":
        program = args[2]
        args = args[:1]
    if len(args) != 1:
        print(__doc__)
        return 2
    directory = args[0]
    f = Failures()
    roots = {}
    for file_name in FILE_NAMES:
        roots[file_name] = root_values(check_document(directory, file_name, DOCUMENTS[file_name], f))
    if program is not None:
        system_file = FILE_NAMES[0]
        with open(f"{directory}/{system_file}", "rb") as stream:
            data = stream.read()
        check_library_registers(system_file, data, list(ET.fromstring(data)), "TLPort",
                                register_rows(program, "system"), SYSTEM_REGISTER_IDS,
                                SYSTEM_DOCUMENT_REGISTER_ID, f)
        stream_file = "Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml"
        with open(f"{directory}/{stream_file}", "rb") as stream:
            data = stream.read()
        check_library_registers(stream_file, data, list(ET.fromstring(data)), "StreamPort",
                                register_rows(program, "stream"), DATASTREAM_REGISTER_IDS,
                                DATASTREAM_DOCUMENT_REGISTER_ID, f, whole_map=True)
        remote_file = FILE_NAMES[4]
        with open(f"{directory}/{remote_file}", "rb") as stream:
            data = stream.read()
        nodes = list(ET.fromstring(data))
        device_registers = [n.get("Name") for n in nodes
                            if local(n.tag) in REGISTER_KINDS and child_text(n, "pPort") == "Device"]
        f.check(len(device_registers) == 110, remote_file,
                f"{len(device_registers)} registers on the port Device, expected 110")
        ids = {reg: REMOTEDEVICE_FIRST_REGISTER_ID + i for i, reg in enumerate(device_registers)}
        check_library_registers(remote_file, data, nodes, "Device", register_rows(program, "remote"), ids,
                                REMOTEDEVICE_DOCUMENT_REGISTER_ID, f, REMOTEDEVICE_RAW_LENGTHS, whole_map=True)
    products = {values.get("ProductGuid") for values in roots.values()}
    f.check(len(products) == 1, "all documents", f"ProductGuid differs between documents: {products}")
    versions = [values.get("VersionGuid") for values in roots.values()]
    f.check(len(set(versions)) == len(versions), "all documents", f"VersionGuid shared: {versions}")
    for item in f.items:
        print("FAIL", item)
    print(f"{len(FILE_NAMES)} documents checked, {len(f.items)} failures")
    return 1 if f.items else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
