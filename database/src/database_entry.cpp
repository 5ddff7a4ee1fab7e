#include "database/database_entry.h"

#include "items.h"

namespace db {

using items::wipe;

BasicEntry::BasicEntry(BasicEntry&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      creation_time_(std::exchange(other.creation_time_, 0)),
      name_(std::move(other.name_)),
      container_(std::move(other.container_)),
      public_key_(std::move(other.public_key_)),
      parameter_(std::move(other.parameter_)),
      symmetric_material_(std::move(other.symmetric_material_)),
      hash_(std::move(other.hash_))
{
}

BasicEntry::~BasicEntry()
{
    wipe(parameter_);
}

BasicEntry& BasicEntry::operator=(const BasicEntry& other)
{
    if (this != &other) {
        wipe(parameter_);
        id_ = other.id_;
        creation_time_ = other.creation_time_;
        name_ = other.name_;
        container_ = other.container_;
        public_key_ = other.public_key_;
        parameter_ = other.parameter_;
        symmetric_material_ = other.symmetric_material_;
        hash_ = other.hash_;
    }
    return *this;
}

BasicEntry& BasicEntry::operator=(BasicEntry&& other) noexcept
{
    if (this != &other) {
        wipe(parameter_);
        id_ = std::exchange(other.id_, 0);
        creation_time_ = std::exchange(other.creation_time_, 0);
        name_ = std::move(other.name_);
        container_ = std::move(other.container_);
        public_key_ = std::move(other.public_key_);
        parameter_ = std::move(other.parameter_);
        symmetric_material_ = std::move(other.symmetric_material_);
        hash_ = std::move(other.hash_);
    }
    return *this;
}

void BasicEntry::set_parameter(std::vector<unsigned char> parameter)
{
    wipe(parameter_);
    parameter_ = std::move(parameter);
}

void BasicEntry::set_container(std::vector<unsigned char> container, digest_function digest,
                               std::time_t creation_time)
{
    hash_ = digest(container);
    container_ = std::move(container);
    creation_time_ = creation_time;
}

void BasicEntry::write_identity(items::writer& out) const
{
    out.number<std::uint64_t>(id_).number<std::int64_t>(creation_time_).text(name_);
}

void BasicEntry::read_identity(items::reader& in)
{
    id_ = in.number<std::uint64_t>();
    creation_time_ = in.number<std::int64_t>();
    name_ = in.text();
}

void BasicEntry::write_keys(items::writer& out) const
{
    out.raw(container_).raw(public_key_).raw(parameter_).raw(symmetric_material_);
}

void BasicEntry::read_keys(items::reader& in)
{
    container_ = in.raw();
    public_key_ = in.raw();
    wipe(parameter_);
    parameter_ = in.raw();
    symmetric_material_ = in.raw();
}

}  // namespace db
