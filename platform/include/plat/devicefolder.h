// The device folder: how simulated USB tokens appear on this machine.
//
// A device is two entries in plat::deviceDir():
//   <id>.sock  a Unix SOCK_SEQPACKET socket on which the device listens; every open handle on the
//              device is one connection, and one packet is one report, block or command.
//   <id>.dev   its description, "key=value" lines (LF endings, no spaces around "="), written to a
//              temporary name and renamed into place only once the socket listens. The appearance of
//              <id>.dev is the device's arrival, its removal (unlink) the device's removal; the socket
//              is unlinked after the description.
//
// Description keys:
//   kind=hid | disk
//   path=<interface path as Windows would give it, for example
//        \\?\hid#vid_e854&pid_1230#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
//        or
//        \\?\usbstor#disk&ven_velmorin&prod_token&rev_1.00#<instance>#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}>
//   socket=<id>.sock
//   hid only:  vid=<4 hex digits>  pid=<4 hex digits>  input_report=<bytes with report id>
//              output_report=<bytes with report id>  feature_report=<bytes with report id, 0 if none>
//   disk only: device_number=<decimal>  drive=<upper-case letter of its removable volume>
//   any:       serial=<text>  (informational)
//              class=<interface class GUID>, by default the HID class for kind=hid and the disk class
//              for kind=disk; a disk of the CD-ROM class {53f56308-b6bf-11d0-94f2-00a0c91efb8b} is a
//              CD-ROM drive, and its drive= letter a CD-ROM drive's
//
// Packets (byte 0 is the packet type; multi-byte integers little-endian):
//   host -> device                                      device -> host
//   kPktOutputReport  report bytes (report id first)    kPktInputReport  report bytes (report id first)
//   kPktSetFeature    report bytes                      kPktStatus       u8 status (0 ok) answering a
//   set-feature kPktGetFeature    u8 report id, u32 length          kPktFeature      report bytes
//   kPktBlockWrite    u64 byte offset, data             kPktStatus       u8 status (0 ok)
//   kPktBlockRead     u64 byte offset, u32 length       kPktBlockData    u8 status, data (empty unless ok)
//   kPktScsi          u8 direction (0 none, 1 in, 2 out), u8 cdb length, cdb,
//                     u32 data-in length, data-out bytes
//                                                        kPktScsiReply    u8 scsi status, u8 sense length,
//                                                                         sense bytes, data-in bytes
// A HID device sends input reports whenever it has them, only to the connection whose output report
// caused them. Every other request is answered by exactly one packet on the same connection. A device
// that is unplugged closes every connection; reads and writes then fail as on a removed device.
#pragma once

#include <cstdint>

namespace plat::devfolder {

inline constexpr const char* kDescriptionSuffix = ".dev";
inline constexpr const char* kSocketSuffix = ".sock";

enum PacketType : uint8_t {
  kPktOutputReport = 0x01,
  kPktInputReport = 0x02,
  kPktSetFeature = 0x03,
  kPktGetFeature = 0x04,
  kPktFeature = 0x05,
  kPktStatus = 0x06,
  kPktBlockWrite = 0x10,
  kPktBlockRead = 0x11,
  kPktBlockData = 0x12,
  kPktScsi = 0x20,
  kPktScsiReply = 0x21,
};

// Largest packet either side sends or accepts.
inline constexpr uint32_t kMaxPacket = 1u << 20;

}  // namespace plat::devfolder
