#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "database/entry_index.h"
#include "database/entry_info.h"
#include "foundation/serializer.h"

namespace db {

using digest_function = std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)>;

// What administrators and users have in common in the database.
class DatabaseEntry : public Serialized {
public:
    ~DatabaseEntry() override = default;

    virtual std::uint64_t get_id() const = 0;
    virtual std::string& get_name() = 0;
    virtual std::vector<unsigned char>& get_public_key() = 0;
    virtual std::vector<unsigned char>& get_parameter() = 0;
    // The container and its hash change only together, through set_container.
    virtual const std::vector<unsigned char>& get_container() = 0;
    virtual std::vector<unsigned char>& get_symmetric_material() = 0;
    virtual void set_id(std::uint64_t id) = 0;
    virtual void set_name(std::string name) = 0;
    virtual void set_public_key(std::vector<unsigned char> key) = 0;
    virtual void set_parameter(std::vector<unsigned char> parameter) = 0;
    // Stores the container with its digest (by the given function, called
    // once) and its creation time.
    virtual void set_container(std::vector<unsigned char> container, digest_function digest,
                               std::time_t creation_time) = 0;
    virtual void set_symmetric_material(std::vector<unsigned char> material) = 0;
    virtual const std::vector<unsigned char>& get_hash() = 0;
    virtual std::time_t get_container_creation_time() = 0;
    virtual entry_profile profile() = 0;
    virtual EntryInfo info() = 0;

protected:
    DatabaseEntry() = default;
    DatabaseEntry(const DatabaseEntry&) = default;
    DatabaseEntry(DatabaseEntry&&) = default;
    DatabaseEntry& operator=(const DatabaseEntry&) = default;
    DatabaseEntry& operator=(DatabaseEntry&&) = default;
};

namespace codec {
class list_writer;
}  // namespace codec

// The fields and accessors that administrators and users share; each kind
// adds its own fields and encoding around them.
class BasicEntry : public DatabaseEntry {
public:
    std::uint64_t get_id() const override { return m_id; }
    // The name may be changed through the reference: the store's index takes
    // the call as a change, so a write through it is seen by the look-ups
    // after it, up to the store's next look-up (a reference kept longer is
    // asked for again).
    std::string& get_name() override
    {
        changed();
        return m_name;
    }
    std::vector<unsigned char>& get_public_key() override { return m_public_key; }
    std::vector<unsigned char>& get_parameter() override { return m_parameter; }
    const std::vector<unsigned char>& get_container() override { return m_container; }
    std::vector<unsigned char>& get_symmetric_material() override { return m_symmetric_material; }
    void set_id(std::uint64_t id) override
    {
        changed();
        m_id = id;
    }
    void set_name(std::string name) override
    {
        changed();
        m_name = std::move(name);
    }
    void set_public_key(std::vector<unsigned char> key) override { m_public_key = std::move(key); }
    void set_parameter(std::vector<unsigned char> parameter) override;
    void set_container(std::vector<unsigned char> container, digest_function digest,
                       std::time_t creation_time) override;
    void set_symmetric_material(std::vector<unsigned char> material) override
    {
        m_symmetric_material = std::move(material);
    }
    const std::vector<unsigned char>& get_hash() override { return m_hash; }
    std::time_t get_container_creation_time() override { return m_creation_time; }

    const std::string& name() const { return m_name; }
    const std::vector<unsigned char>& hash() const { return m_hash; }

protected:
    BasicEntry() = default;
    explicit BasicEntry(std::uint64_t id) : m_id(id) {}
    // A copy is filed nowhere.
    BasicEntry(const BasicEntry& other);
    BasicEntry& operator=(const BasicEntry& other);
    // A moved-from entry keeps no identity: identifier and time become 0.
    BasicEntry(BasicEntry&& other) noexcept;
    BasicEntry& operator=(BasicEntry&& other) noexcept;
    // The additional private parameter is what a session is authenticated
    // with: it is wiped whenever the entry lets go of it.
    ~BasicEntry() override;

    // The encodings put the kind's own fields between these groups:
    // id, time, name | container, public key, parameter, symmetric material.
    // A reader takes views of the items of the entry's list, the keys from
    // the index of the container on; a missing item reads as empty.
    using item_list = std::span<const std::span<const unsigned char>>;
    void write_identity(codec::list_writer& out) const;
    void read_identity(item_list in);
    void write_keys(codec::list_writer& out) const;
    void read_keys(item_list in, std::size_t first);

    std::uint64_t m_id = 0;
    std::time_t m_creation_time = 0;
    std::string m_name;
    std::vector<unsigned char> m_container;
    std::vector<unsigned char> m_public_key;
    std::vector<unsigned char> m_parameter;
    std::vector<unsigned char> m_symmetric_material;
    std::vector<unsigned char> m_hash;

    // Tells the index the entry is filed in (if any) that its name or hash
    // may have changed.
    void changed() noexcept { entry_index::note_change(*this); }

private:
    friend class entry_index;
    entry_index::journal* m_journal = nullptr;
    std::uint64_t m_key = 0;
    BasicEntry* m_previous_changed = nullptr;
    BasicEntry* m_next_changed = nullptr;
    bool m_changed = false;
};

}  // namespace db
