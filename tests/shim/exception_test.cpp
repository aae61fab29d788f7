// SPDX-License-Identifier: Apache-2.0
// Platform::Exception kinds: their HRESULTs, catching by the base kind, and
// messages.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "shim/Platform.h"

using Platform::Ref;
using Platform::String;

// Pins down the codes and messages that platform exceptions carry. The assertion here means that a
// handler for std::exception does not catch them, so code that calls the platform needs a handler
// of its own. The tests then go from the numeric values of the codes to the code of a thrown kind,
// and back from a code to the kind that throwForHResult raises. The last two cover the message:
// given, absent and shared between copies.
static_assert(!std::is_base_of_v<std::exception, Platform::Exception>,
              "platform exceptions stay apart from the standard library's");

TEST(ExceptionTest, ResultCodesHaveThePlatformValues) {
    struct Case {
        const char* name;
        HRESULT code;
        // Unsigned, because values such as 0x8000000B do not fit a signed 32-bit integer; the
        // codes are cast to match in the comparison.
        unsigned int value;
    };
    const Case cases[] = {
        {"S_OK", S_OK, 0x0u},
        {"S_FALSE", S_FALSE, 0x1u},
        {"E_BOUNDS", E_BOUNDS, 0x8000000Bu},
        {"RO_E_CLOSED", RO_E_CLOSED, 0x80000013u},
        {"E_NOTIMPL", E_NOTIMPL, 0x80004001u},
        {"E_FAIL", E_FAIL, 0x80004005u},
        {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, 0x80040111u},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY, 0x8007000Eu},
        {"E_INVALIDARG", E_INVALIDARG, 0x80070057u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<unsigned int>(c.code), c.value);
    }
    EXPECT_LT(E_BOUNDS, 0);  // failures are negative, as FAILED() tests
}

TEST(ExceptionTest, EveryKindIsCaughtAsPlatformExceptionWithItsCode) {
    struct Case {
        const char* name;
        // Wrapped in a function so that the throw expression names the exact kind. The loop
        // catches by reference to the base, which keeps the thrown object whole.
        std::function<void()> raise;
        HRESULT code;
    };
    const Case cases[] = {
        {"out of bounds", [] { throw Platform::OutOfBoundsException(); }, E_BOUNDS},
        {"object disposed", [] { throw Platform::ObjectDisposedException(); }, RO_E_CLOSED},
        {"not implemented", [] { throw Platform::NotImplementedException(); }, E_NOTIMPL},
        {"invalid argument", [] { throw Platform::InvalidArgumentException(); }, E_INVALIDARG},
        {"failure", [] { throw Platform::FailureException(); }, E_FAIL},
        {"out of memory", [] { throw Platform::OutOfMemoryException(); }, E_OUTOFMEMORY},
        {"base kind", [] { throw Platform::Exception(CLASS_E_CLASSNOTAVAILABLE); },
         CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Reached only when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "nothing raised";
        } catch (const Platform::Exception& e) {
            EXPECT_EQ(e.HResult(), c.code);
            // Stops the test before the next line would dereference a null message. None of these
            // kinds is given a text, so the message must come from the class itself.
            ASSERT_TRUE(e.Message());
            EXPECT_FALSE(e.Message()->IsEmpty());
        }
    }
}

TEST(ExceptionTest, ThrowForHResultRaisesTheMatchingKind) {
    EXPECT_THROW(Platform::Details::throwForHResult(E_BOUNDS), Platform::OutOfBoundsException);
    EXPECT_THROW(Platform::Details::throwForHResult(RO_E_CLOSED),
                 Platform::ObjectDisposedException);
    EXPECT_THROW(Platform::Details::throwForHResult(E_NOTIMPL), Platform::NotImplementedException);
    EXPECT_THROW(Platform::Details::throwForHResult(E_INVALIDARG),
                 Platform::InvalidArgumentException);
    EXPECT_THROW(Platform::Details::throwForHResult(E_FAIL), Platform::FailureException);
    EXPECT_THROW(Platform::Details::throwForHResult(E_OUTOFMEMORY), Platform::OutOfMemoryException);
    // This code has none of the kinds tested above. A try block is used because EXPECT_THROW would
    // check the type but not that the code survived in the exception.
    try {
        // The literal is unsigned and above the signed range, hence the cast to HRESULT.
        Platform::Details::throwForHResult(static_cast<HRESULT>(0x80070005u));
        ADD_FAILURE() << "nothing raised";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), static_cast<HRESULT>(0x80070005u));
    }
}

TEST(ExceptionTest, GivenMessageIsKeptAndAbsentOneIsReplaced) {
    Platform::ObjectDisposedException closed(Ref<String>(u"bridge closed"));
    EXPECT_TRUE(closed.Message() == Ref<String>(u"bridge closed"));
    EXPECT_EQ(closed.HResult(), RO_E_CLOSED);

    // A null message is replaced by the standard text for the code. FailureException carries
    // E_FAIL as well, so the two texts must agree.
    Platform::Exception withoutMessage(E_FAIL, nullptr);
    ASSERT_TRUE(withoutMessage.Message());
    EXPECT_TRUE(withoutMessage.Message() == Platform::FailureException().Message());
}

TEST(ExceptionTest, CopiesShareTheMessage) {
    Platform::Exception original(E_FAIL, Ref<String>(u"m"));
    Platform::Exception copy = original;
    // Compares addresses and not text: copying the exception shares the string instead of making a
    // new one.
    EXPECT_EQ(copy.Message().get(), original.Message().get());
    EXPECT_EQ(copy.HResult(), E_FAIL);
}
