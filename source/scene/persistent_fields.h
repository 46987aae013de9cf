#pragma once
// One field list per persistent class.
//
// Most persistent classes store, after their base's payload, a plain list of
// fields. Such a class states that list once, in stream order, as a static
// member template
//
//     template <class Self, class Visit> static void fields(Self& self, Visit& visit)
//     {
//         visit(self.fov);                               // f32
//         visit(self.target);                            // reference id
//         visit(self.lights, "[LightSet] light count");  // counted references
//     }
//
// and its load, save and print hand that list to read_fields, write_fields
// and print_fields. Self is the class when reading and the const class when
// writing, so one list serves both directions. Whatever a load does beyond
// reading its fields (version switches, validation, derived state) stays in
// the load, written around the call. A payload that is just the name and the
// fields uses read_name_and_fields and write_name_and_fields. Records inside
// a payload (an object's edges, a model's atoms) list their fields the same
// way and are visited by the class's own loop, which reads their count.
//
// How each field is stored (little-endian):
//   bool, std::uint8_t      one byte; any non-zero byte reads as true, true
//                           writes 1
//   std::uint16_t           u16
//   std::uint32_t           u32
//   std::int32_t            i32
//   float                   f32
//   Vector2, Vector3        x, y (, z) as f32
//   GQuat                   x, y, z, w as f32
//   Matrix4                 its 16 floats in memory order
//   std::string             the characters and one zero byte
//   T* (a reference)        the u32 reference id of the object, 0 for null;
//                           read through ReferenceMap::request, so the slot
//                           is filled when the object is registered
//   T[N], std::array<T, N>  the N elements in order
//   std::vector<T*>, what   u32 count, then that many reference ids; the
//                           count is checked against the bytes left in the
//                           payload (check_payload_count names `what`)
//                           before anything is allocated
//
// The printer gives the debug text of values: a float or word as a number,
// "(x ,y)" and "(x ,y ,z)" for vectors, "( {x, y, z}, w)" for a quaternion;
// several fields are parted by one space. It takes no references.

#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "scene/object_database.h"
#include "utility/archive.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace tvx {

class FieldReader
{
  public:
    FieldReader(Archive& archive, ReferenceMap& references) : archive_(archive), references_(references) {}

    void operator()(bool& v) { v = archive_.read_u8() != 0; }
    void operator()(std::uint8_t& v) { v = archive_.read_u8(); }
    void operator()(std::uint16_t& v) { v = archive_.read_u16(); }
    void operator()(std::uint32_t& v) { v = archive_.read_u32(); }
    void operator()(std::int32_t& v) { v = archive_.read_i32(); }
    void operator()(float& v) { v = archive_.read_f32(); }
    void operator()(std::string& v) { archive_.read_string(v); }
    void operator()(Vector2& v)
    {
        v.x = archive_.read_f32();
        v.y = archive_.read_f32();
    }
    void operator()(Vector3& v)
    {
        v.x = archive_.read_f32();
        v.y = archive_.read_f32();
        v.z = archive_.read_f32();
    }
    void operator()(GQuat& v)
    {
        v.x = archive_.read_f32();
        v.y = archive_.read_f32();
        v.z = archive_.read_f32();
        v.w = archive_.read_f32();
    }
    void operator()(Matrix4& v)
    {
        for (float& f : v.m)
            f = archive_.read_f32();
    }
    template <class T> void operator()(T*& slot) { references_.request(archive_.read_u32(), slot); }
    template <class T, std::size_t N> void operator()(T (&elements)[N])
    {
        for (T& element : elements)
            (*this)(element);
    }
    template <class T, std::size_t N> void operator()(std::array<T, N>& elements)
    {
        for (T& element : elements)
            (*this)(element);
    }
    template <class T> void operator()(std::vector<T*>& list, const char* what)
    {
        const std::uint32_t count = archive_.read_u32();
        check_payload_count(archive_, count, 4, what);
        list.assign(count, nullptr);
        for (T*& slot : list)
            (*this)(slot);
    }

  private:
    Archive& archive_;
    ReferenceMap& references_;
};

class FieldWriter
{
  public:
    FieldWriter(Archive& archive, const ReferenceMap& references) : archive_(archive), references_(references)
    {}

    void operator()(bool v) { archive_.write_u8(v ? 1 : 0); }
    void operator()(std::uint8_t v) { archive_.write_u8(v); }
    void operator()(std::uint16_t v) { archive_.write_u16(v); }
    void operator()(std::uint32_t v) { archive_.write_u32(v); }
    void operator()(std::int32_t v) { archive_.write_i32(v); }
    void operator()(float v) { archive_.write_f32(v); }
    void operator()(const std::string& v) { archive_.write_string(v); }
    void operator()(const Vector2& v)
    {
        archive_.write_f32(v.x);
        archive_.write_f32(v.y);
    }
    void operator()(const Vector3& v)
    {
        archive_.write_f32(v.x);
        archive_.write_f32(v.y);
        archive_.write_f32(v.z);
    }
    void operator()(const GQuat& v)
    {
        archive_.write_f32(v.x);
        archive_.write_f32(v.y);
        archive_.write_f32(v.z);
        archive_.write_f32(v.w);
    }
    void operator()(const Matrix4& v)
    {
        for (float f : v.m)
            archive_.write_f32(f);
    }
    // A reference to an interface that is not itself persistent (an image
    // producer, say) is found through the object behind it.
    template <class T>
    requires std::is_class_v<T>
    void operator()(const T* object)
    {
        if constexpr (std::is_convertible_v<const T*, const PersistentObject*>)
            archive_.write_u32(references_.lookup(object));
        else
            archive_.write_u32(references_.lookup(dynamic_cast<const PersistentObject*>(object)));
    }
    template <class T, std::size_t N> void operator()(const T (&elements)[N])
    {
        for (const T& element : elements)
            (*this)(element);
    }
    template <class T, std::size_t N> void operator()(const std::array<T, N>& elements)
    {
        for (const T& element : elements)
            (*this)(element);
    }
    template <class T> void operator()(const std::vector<T*>& list, const char*)
    {
        archive_.write_u32(std::uint32_t(list.size()));
        for (const T* object : list)
            (*this)(object);
    }

  private:
    Archive& archive_;
    const ReferenceMap& references_;
};

class FieldPrinter
{
  public:
    explicit FieldPrinter(std::ostream& out) : out_(out) {}

    void operator()(float v) { next() << v; }
    void operator()(std::uint32_t v) { next() << v; }
    void operator()(const Vector2& v) { next() << "(" << v.x << " ," << v.y << ")"; }
    void operator()(const Vector3& v) { next() << "(" << v.x << " ," << v.y << " ," << v.z << ")"; }
    void operator()(const GQuat& v)
    {
        next() << "( {" << v.x << ", " << v.y << ", " << v.z << "}, " << v.w << ")";
    }

  private:
    std::ostream& next()
    {
        if (!first_)
            out_ << ' ';
        first_ = false;
        return out_;
    }

    std::ostream& out_;
    bool first_ = true;
};

// Reads the class's field list from the archive.
template <class T> void read_fields(T& object, Archive& archive, ReferenceMap& references)
{
    FieldReader reader(archive, references);
    T::fields(object, reader);
}

// Writes the class's field list as read_fields reads it.
template <class T> void write_fields(const T& object, Archive& archive, const ReferenceMap& references)
{
    FieldWriter writer(archive, references);
    T::fields(object, writer);
}

// The load and save of a class whose payload is a persistent object's (the
// name) followed by the class's field list.
template <class T> void read_name_and_fields(T& object, Archive& archive, ReferenceMap& references)
{
    object.PersistentObject::load(archive, references);
    read_fields(object, archive, references);
}
template <class T> void write_name_and_fields(const T& object, Archive& archive, ReferenceMap& references)
{
    object.PersistentObject::save(archive, references);
    write_fields(object, archive, references);
}

// Prints the class's field values, parted by spaces.
template <class T> void print_fields(const T& object, std::ostream& out)
{
    FieldPrinter printer(out);
    T::fields(object, printer);
}

} // namespace tvx
