#pragma once

// Named constants shared by the device family's software: data keys, feature identifiers, IPC
// endpoints of local services, device-side paths and defaults, the credential key and the
// network addresses. The discovery library reads the credential key, four data keys and the
// addresses; the hub's discovery adapter reads data keys and the whitespace set.
//
// Texts are constexpr views of 7-bit ASCII. Those that are per-file copies by design (device
// environment path and data keys) have internal linkage; all others have one definition. The two
// secrets and the endpoints are built while the library loads and never change afterwards.

#include <string>
#include <string_view>
#include <vector>

#include <devscout/export.hpp>

namespace sdk {

// File-name suffixes of device files.
namespace files {
inline constexpr std::string_view CONFIGURATION_SUFFIX = ".cfg";
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";
}  // namespace files

// Memory card path and its folders.
namespace card {
inline constexpr std::string_view MOUNT_PATH = "/media/card/";
inline constexpr std::string_view OUTPUT_FOLDER = "output";
inline constexpr std::string_view INPUT_FOLDER = "input";
}  // namespace card

// Credential key.
namespace crypto {
// The AES key that enciphers the user name and password of configuration and localize requests
// in both directions; hub and devices must hold the same value. Read once at load from the
// environment variable DEVSCOUT_CREDENTIAL_KEY (when set and not empty), otherwise the key the
// devices ship with. Never log it.
extern DEVSCOUT_EXPORT const std::string CREDENTIAL_KEY;
}  // namespace crypto

// Miscellaneous defaults.
namespace defaults {
inline constexpr std::string_view EMPTY = "";
inline constexpr std::string_view LANGUAGE = "en";
inline constexpr std::string_view THEME = "LIGHT";
}  // namespace defaults

// Default FTP account of a device.
namespace ftp {
inline constexpr std::string_view DEFAULT_PROTOCOL = "FTP";
inline constexpr std::string_view DEFAULT_ADDRESS = "192.168.100.100";
inline constexpr std::string_view DEFAULT_USERNAME = "ftpuser";
// Read once at load from DEVSCOUT_FTP_PASSWORD (when set and not empty), otherwise the devices'
// factory password. Never log it.
extern DEVSCOUT_EXPORT const std::string DEFAULT_PASSWORD;
inline constexpr std::string_view DEFAULT_FOLDER = "vision";
inline constexpr std::string_view DEFAULT_SUBFOLDER = "";
}  // namespace ftp

// IPC endpoints of the device's local services.
namespace ipc {

struct endpoint {
    std::string path;  // the service's folder: the temporary directory joined with its name
    std::string uri;   // "ipc://" and the folder joined with the endpoint's suffix
};

// A growable list of endpoints. The service name it is made for is not kept.
class DEVSCOUT_EXPORT endpoint_list : public std::vector<endpoint> {
public:
    explicit endpoint_list(const std::string& service_name);
};

// Joins the system's temporary directory, the service name and the suffix, with exactly one
// separator between parts. Throws std::filesystem::filesystem_error ("temp_directory_path")
// when the temporary directory is unusable.
DEVSCOUT_EXPORT endpoint make_endpoint(const std::string& service_name, const std::string& suffix);

// Built at load; an endpoint whose temporary directory was unusable then holds empty texts.
extern DEVSCOUT_EXPORT const endpoint CONFIG_SERVICE_0;
extern DEVSCOUT_EXPORT const endpoint CONFIG_SERVICE_PUB;
extern DEVSCOUT_EXPORT const endpoint NETWORK_SERVICE_0;
extern DEVSCOUT_EXPORT const endpoint DEVICE_ADMINISTRATION_PUB;
extern DEVSCOUT_EXPORT const endpoint DEVICE_ADMINISTRATION_0;
extern DEVSCOUT_EXPORT const endpoint LED_BUTTON_SERVICE_PUB;
extern DEVSCOUT_EXPORT const endpoint LED_BUTTON_SERVICE_0;
extern DEVSCOUT_EXPORT const endpoint_list PROCESSING_INSTANCE_ENDPOINTS;
extern DEVSCOUT_EXPORT const endpoint CAMERA_SEARCH_SERVICE_PUB;
extern DEVSCOUT_EXPORT const endpoint_list ROBOT_INTERFACE_ENDPOINTS;
extern DEVSCOUT_EXPORT const endpoint_list ROBOT_INTERFACE_PUB_ENDPOINTS;
extern DEVSCOUT_EXPORT const endpoint AI_GATEWAY_SERVICE_0;
extern DEVSCOUT_EXPORT const endpoint AI_GATEWAY_SERVICE_PUB;
extern DEVSCOUT_EXPORT const endpoint AI_GATEWAY_SERVICE_MODEL_REQUEST_0;

}  // namespace ipc

// Feature identifiers; each constant is named by its text.
namespace features {
inline constexpr std::string_view DEVICE_STATUS = "DEVICE_STATUS";
inline constexpr std::string_view USER_DEFINED_NAME = "USER_DEFINED_NAME";
inline constexpr std::string_view USERS = "USERS";
inline constexpr std::string_view BUTTON_ACTION = "BUTTON_ACTION";
inline constexpr std::string_view BUTTON = "BUTTON";
inline constexpr std::string_view LOCALIZE = "LOCALIZE";
inline constexpr std::string_view DIAGNOSIS = "DIAGNOSIS";
inline constexpr std::string_view CONNECTION_STATUS = "CONNECTION_STATUS";
inline constexpr std::string_view PROCESSING_INSTANCE_STATUS = "PROCESSING_INSTANCE_STATUS";
inline constexpr std::string_view PROCESSING_INSTANCE_CONFIG = "PROCESSING_INSTANCE_CONFIG";
inline constexpr std::string_view PROCESSING_INSTANCES = "PROCESSING_INSTANCES";
inline constexpr std::string_view AUTHENTICATION = "AUTHENTICATION";
inline constexpr std::string_view CAMERA_LIST = "CAMERA_LIST";
inline constexpr std::string_view LINTRO_MODE = "LINTRO_MODE";
inline constexpr std::string_view DEVICE_LANGUAGE = "DEVICE_LANGUAGE";
inline constexpr std::string_view THEME = "THEME";
inline constexpr std::string_view FTP_CLIENT_SETTINGS = "FTP_CLIENT_SETTINGS";
inline constexpr std::string_view GYRO_POSITION_SETTINGS = "GYRO_POSITION_SETTINGS";
inline constexpr std::string_view GYRO_ACCELERATION_SETTINGS = "GYRO_ACCELERATION_SETTINGS";
inline constexpr std::string_view WEBSERVER_SETTINGS = "WEBSERVER_SETTINGS";
inline constexpr std::string_view WEBSERVER_HTTPS = "WEBSERVER_HTTPS";
inline constexpr std::string_view WEBSERVER_CERTIFICATE_INFO = "WEBSERVER_CERTIFICATE_INFO";
inline constexpr std::string_view GYRO_TEACH_POSITION = "GYRO_TEACH_POSITION";
inline constexpr std::string_view GYRO_POSITION = "GYRO_POSITION";
inline constexpr std::string_view GYRO_ACCELERATION = "GYRO_ACCELERATION";
inline constexpr std::string_view TOF_SETTINGS = "TOF_SETTINGS";
inline constexpr std::string_view TOF_PROTECTIVE_TUBE = "TOF_PROTECTIVE_TUBE";
inline constexpr std::string_view ToF = "ToF";
inline constexpr std::string_view OS_ACCOUNT_SETTINGS = "OS_ACCOUNT_SETTINGS";
inline constexpr std::string_view OS_ACCOUNT_AUTO_LOGIN = "OS_ACCOUNT_AUTO_LOGIN";
inline constexpr std::string_view ROBOT_INTERFACE_ACTIVE = "ROBOT_INTERFACE_ACTIVE";
inline constexpr std::string_view ROBOT_INTERFACE_MANUFACTURER = "ROBOT_INTERFACE_MANUFACTURER";
inline constexpr std::string_view ROBOT_INTERFACE_SETTINGS = "ROBOT_INTERFACE_SETTINGS";
inline constexpr std::string_view ROBOT_INTERFACE_STATUS = "ROBOT_INTERFACE_STATUS";
inline constexpr std::string_view FS_LIST_DIRECTORY = "FS_LIST_DIRECTORY";
inline constexpr std::string_view FS_LIST_DIRECTORIES = "FS_LIST_DIRECTORIES";
inline constexpr std::string_view LASER_PATTERN = "LASER_PATTERN";
inline constexpr std::string_view LASER_PATTERN_SETTINGS = "LASER_PATTERN_SETTINGS";
inline constexpr std::string_view ALPHA_FEATURES = "ALPHA_FEATURES";
inline constexpr std::string_view AI_GATEWAY_SETTINGS = "AI_GATEWAY_SETTINGS";
inline constexpr std::string_view AI_GATEWAY_STATUS = "AI_GATEWAY_STATUS";
inline constexpr std::string_view AUTO_START_PANSCOPE = "AUTO_START_PANSCOPE";
inline constexpr std::string_view LIMIT_LOCAL_STORE_SETTINGS = "LIMIT_LOCAL_STORE_SETTINGS";
}  // namespace features

// Suffix and calibration path.
namespace files {
inline constexpr std::string_view NO_SUFFIX = "";
inline constexpr std::string_view JSON_SUFFIX = ".json";
}  // namespace files
namespace card {
inline constexpr std::string_view CALIBRATION_PATH = "/media/card/calibration";
}  // namespace card

// Device environment path.
namespace device {
constexpr std::string_view ENVIRONMENT_PATH = "/var/opt/brenvik/deviceconfiguration/environment";
}  // namespace device

// Data keys of device messages.
namespace keys {
constexpr std::string_view DEVICE_DETAILS = "deviceDetails";
constexpr std::string_view CONFIGURATION = "configuration";
constexpr std::string_view CREDENTIALS = "credentials";
constexpr std::string_view LOCALIZE = "localize";
constexpr std::string_view DEVICE_STATUS = "deviceStatus";
constexpr std::string_view DEVICE_LANGUAGE = "deviceLanguage";
constexpr std::string_view DEVICE_LANGUAGE_LIST = "deviceLanguageList";
constexpr std::string_view RESET_NETWORK = "resetNetwork";
constexpr std::string_view RESET_SETTINGS = "resetSettings";
constexpr std::string_view RESET_INDUSTRIAL_ETHERNET = "resetIndustrialEthernet";
constexpr std::string_view BUTTON = "button";
constexpr std::string_view STORAGE = "storage";
constexpr std::string_view THEME = "theme";
constexpr std::string_view PROCESSING_INSTANCES = "processingInstances";
constexpr std::string_view PROCESSING_INSTANCE = "processingInstance";
constexpr std::string_view PROCESSING_INSTANCE_STATUSES = "processingInstanceStatuses";
constexpr std::string_view PROCESSING_INSTANCE_STATUS = "processingInstanceStatus";
constexpr std::string_view JOBS = "jobs";
constexpr std::string_view LOADED_JOB = "loadedJob";
constexpr std::string_view MAROLUX_VERSION = "maroluxVersion";
constexpr std::string_view DIAGNOSIS_DATA_RANGES = "diagnosisDataRanges";
constexpr std::string_view DIAGNOSIS = "diagnosis";
constexpr std::string_view CPU = "cpu";
constexpr std::string_view NPU = "npu";
constexpr std::string_view RAM = "ram";
constexpr std::string_view ETHERNET = "ethernet";
constexpr std::string_view CAMS_ETHERNET = "camsEthernet";
constexpr std::string_view TEMPERATURE = "temperature";
constexpr std::string_view LOGOUT = "logout";
constexpr std::string_view DEVICE_CONFIGURATION_VERSION = "deviceConfigurationVersion";
constexpr std::string_view CAMERA_LIST = "cameraList";
constexpr std::string_view CONNECTION_STATUS = "connectionStatus";
constexpr std::string_view USERS = "users";
constexpr std::string_view USER_GROUPS = "userGroups";
constexpr std::string_view USER = "user";
constexpr std::string_view FTP_CLIENT_SETTINGS = "ftpClientSettings";
constexpr std::string_view GYRO_POSITION = "gyroPosition";
constexpr std::string_view GYRO_ACCELERATION = "gyroAcceleration";
constexpr std::string_view GYRO_POSITION_SETTINGS = "gyroPositionSettings";
constexpr std::string_view GYRO_ACCELERATION_SETTINGS = "gyroAccelerationSettings";
constexpr std::string_view OS_ACCOUNT_SETTINGS = "osAccountSettings";
constexpr std::string_view OS_ACCOUNT_AUTO_LOGIN = "osAccountAutoLogin";
constexpr std::string_view LOGGING_FILE = "loggingFile";
constexpr std::string_view INDUSTRIAL_ETHERNET_SETTINGS = "industrialEthernetSettings";
constexpr std::string_view SETTINGS_BACKUP = "settingsBackup";
constexpr std::string_view DISKLOADER_MODE = "diskloaderMode";
constexpr std::string_view DISKLOADER = "diskloader";
constexpr std::string_view ROBOT_INTERFACE_ACTIVE = "robotInterfaceActive";
constexpr std::string_view ROBOT_INTERFACE_MANUFACTURER = "robotInterfaceManufacturer";
constexpr std::string_view ROBOT_INTERFACE_SETTINGS = "robotInterfaceSettings";
constexpr std::string_view ROBOT_INTERFACE_STATUS = "robotInterfaceStatus";
constexpr std::string_view ROBOT_INTERFACE_STATUSES = "robotInterfaceStatuses";
constexpr std::string_view ROBOT_MANUFACTURERS_LIST = "robotManufacturersList";
constexpr std::string_view FILES = "files";
constexpr std::string_view DIRECTORIES = "directories";
constexpr std::string_view DELETE_FILE = "deleteFile";
constexpr std::string_view RENAME_FILE = "renameFile";
constexpr std::string_view DUPLICATE_FILE = "duplicateFile";
constexpr std::string_view NEW_DIRECTORY = "newDirectory";
constexpr std::string_view MOVE_FILE = "moveFile";
constexpr std::string_view COPY_FILE = "copyFile";
constexpr std::string_view DOWNLOAD_FILE = "downloadFile";
constexpr std::string_view LASER_PATTERN = "laserPattern";
constexpr std::string_view LASER_PATTERN_SETTINGS = "laserPatternSettings";
constexpr std::string_view CALIBRATIONS = "calibrations";
constexpr std::string_view DIGITAL_IOS = "digitalIOs";
constexpr std::string_view TOF_SETTINGS = "tofSettings";
constexpr std::string_view TOF_PROTECTIVE_TUBE = "tofProtectiveTube";
constexpr std::string_view TOF_VALUES = "tofValues";
constexpr std::string_view TYPE = "type";
constexpr std::string_view ALPHA_FEATURES = "alphaFeatures";
constexpr std::string_view WEBSERVER_SETTINGS = "webserverSettings";
constexpr std::string_view WEBSERVER_HTTPS = "webserverHttps";
constexpr std::string_view WEBSERVER_CERTIFICATE_SIGNING_REQUEST =
    "webserverCertificateSigningRequest";
constexpr std::string_view WEBSERVER_CERTIFICATE_INFO = "webserverCertificateInfo";
constexpr std::string_view AI_GATEWAY_SETTINGS = "aiGatewaySettings";
constexpr std::string_view AI_GATEWAY_STATUS = "aiGatewayStatus";
constexpr std::string_view AUTO_START_PANSCOPE = "autoStartPanscope";
constexpr std::string_view LINTRO_OPERATING_MODE = "lintroOperatingMode";
constexpr std::string_view LIMIT_LOCAL_STORE_SETTINGS = "limitLocalStoreSettings";
constexpr std::string_view LOGGING = "logging";
constexpr std::string_view DEVICE_STATUS_HISTORY = "deviceStatusHistory";
constexpr std::string_view TOF = "tof";
constexpr std::string_view PI_HISTORY = "piHistory";
}  // namespace keys

// Characters trimmed from both ends of texts: space, line feed, carriage return, horizontal tab,
// form feed, vertical tab.
namespace text {
inline constexpr std::string_view WHITESPACE = " \n\r\t\f\v";
inline constexpr std::string_view WHITESPACE_CHARACTERS = " \n\r\t\f\v";
}  // namespace text

// Logging switch.
namespace logging {
inline constexpr std::string_view ENABLE_LOG_VARIABLE = "KORVEL_ENABLE_LOG";
}  // namespace logging

// IPv4 addresses.
namespace network {
inline constexpr std::string_view ANY_ADDRESS = "0.0.0.0";
inline constexpr std::string_view LOOPBACK_ADDRESS = "127.0.0.1";
inline constexpr std::string_view BROADCAST_ADDRESS = "255.255.255.255";
}  // namespace network

}  // namespace sdk
