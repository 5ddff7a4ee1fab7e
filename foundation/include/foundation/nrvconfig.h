/*
 * Holds each configuration-file key's exact text as a named constant, so the keys are spelled in
 * one place.
 */
#pragma once

// Keys of the configuration file.
namespace nrvconfig {

inline constexpr char service_path[] = "service_path";
inline constexpr char container_path[] = "container_path";
inline constexpr char virtual_disk_path[] = "virtual_disk_path";
inline constexpr char webserver_root_path[] = "webserver_root_path";
inline constexpr char webserver_port[] = "webserver_port";
inline constexpr char nrvface_ip[] = "nrvface_ip";
inline constexpr char nrvface_port[] = "nrvface_port";
// Here the key text is longer than the constant's name.
inline constexpr char nrvface_timeout[] = "nrvface_connection_timeout";

}  // namespace nrvconfig
