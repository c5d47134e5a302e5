// The Duet 3 tool board's CAN message set, as far as a firmware update needs it.
#pragma once

#include <bit>
#include <cstdint>

// The payload records below overlay the little-endian wire layout directly.
static_assert(std::endian::native == std::endian::little, "payload records assume a little-endian host");

// Fields of the identifier word, least significant first. Bits 0-28 go on the bus; the top
// three bits of msgType sit where SocketCAN keeps its error, remote and extended-frame flags.
struct can_fd_frame_id {
    uint32_t destination_address : 8;
    uint32_t source_address : 8;
    uint32_t msgType : 16;
};
static_assert(sizeof(can_fd_frame_id) == 4, "the identifier record must overlay one 32-bit word");

// One identifier word: fields through id, the whole word through value.
union can_id {
    can_fd_frame_id id;
    uint32_t value;
};

enum duet_message_types : uint32_t {
    emergencyStop = 0,
    startup = 10,
    controlledStop = 20,
    timeSync = 30,
    powerFailing = 40,
    stopMovement = 45,
    insertHiccup = 46,
    movement = 50,
    inputStateChanged = 100,
    motorStalled = 102,
    setAddressAndNormalTiming = 2010,
    setFastTiming = 2011,
    reset = 2012,
    writeGpio = 4012,
    unused = 6010,
    m308 = 6011,
    updateHeaterModel = 6012,
    setHeaterTemperature = 6013,
    setPressureAdvance = 6014,
    setDateTime = 6015,
    updateDeltaParameters = 6016,
    setMotorCurrents = 6017,
    m569 = 6018,
    fanParameters = 6019,
    m915 = 6020,
    setMicrostepping = 6021,
    setStandstillCurrentFactor = 6022,
    setDriverStates = 6023,
    returnInfo = 6024,
    updateFirmware = 6025,
    m950Heater = 6026,
    m950Fan = 6027,
    m950Gpio = 6028,
    setFanSpeed = 6029,
    setHeaterFaultDetection = 6030,
    unused_was_createZProbe = 6031,
    unused_was_configureZProbe = 6032,
    unused_was_getZProbePinNames = 6033,
    unused_was_destroyZProbe = 6034,
    unused_was_setProbing = 6035,
    createInputMonitor = 6036,
    changeInputMonitor = 6037,
    acknowledgeAnnounce = 6038,
    setHeaterMonitors = 6039,
    diagnosticTest = 6040,
    m569p1 = 6041,
    standardReply = 4510,
    statusReport = 4511,
    announce = 4512, // the old form, firmware 3.4.0beta4 and older
    announceNew = 4525, // firmware 3.4.0beta5 and newer: every board shipped since 2022
    fanTachoReport = 4513,
    sensorTemperaturesReport = 4514,
    heatersStatusReport = 4515,
    fansReport = 4517,
    firmwareBlockRequest = 5000,
    firmwareBlockResponse = 5001,
};

// Payload of updateFirmware: which board is to clear its flash and start its bootloader.
struct canMessageUpdateYourFirmware {
    uint16_t requestId : 12;
    uint16_t spare : 4; // bits 0-1 the module: 0 the main firmware
    uint8_t boardId;
    uint8_t invertedBoardId; // ~boardId, so a corrupted frame cannot name another board
};
static_assert(sizeof(canMessageUpdateYourFirmware) == 4);

// Payload of firmwareBlockRequest, sent by the board's bootloader.
struct canMessageFirmwareUpdateRequest {
    uint32_t fileOffset : 24;
    uint32_t bootloaderVersion : 8;
    uint32_t lengthRequested : 24;
    uint32_t boardVersion : 8;
    char boardType[56];
};
static_assert(sizeof(canMessageFirmwareUpdateRequest) == 64);

enum canMessageFirmwareUpdateResponse_errors : uint32_t {
    canMessageFirmwareUpdateResponse_error_ErrNone = 0,
    canMessageFirmwareUpdateResponse_error_ErrNoFile = 1,
    canMessageFirmwareUpdateResponse_error_ErrBadOffset = 2,
    canMessageFirmwareUpdateResponse_error_ErrOther = 3,
};

// Payload of firmwareBlockResponse: one block of the image; only 8 + dataLength bytes travel.
struct canMessageFirmwareUpdateResponse {
    uint32_t fileOffset : 24;
    uint32_t dataLength : 6;
    uint32_t err : 2; // a canMessageFirmwareUpdateResponse_errors
    uint32_t fileLength : 24;
    uint32_t spare2 : 8;
    uint8_t data[56];
};
static_assert(sizeof(canMessageFirmwareUpdateResponse) == 64);
