// What the idiomatic types share: the owning handle (destroy exactly once,
// by Dispose or by the finalizer), the guard of each call into the library,
// the way back from a callback's context to its object, and the exceptions
// that callbacks raise, carried past the native frames.
//
// How callbacks stay valid. Every function pointer the library keeps is
// that of a static delegate held in a static field, so no collection can
// free it. The context the library passes back is a weak GCHandle of the
// owning object: the handle does not keep the object alive, so an object
// that is dropped without Dispose is finalized, and its SafeHandle's
// release destroys the native object and then frees the GCHandle. Each
// call into the library keeps the object alive until it returns.

using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>A refusal by the library: a configuration it does not
    /// accept, an object it could not create.</summary>
    public class OrrimException : Exception
    {
        public OrrimException(string message) : base(message)
        {
        }
    }

    /// <summary>A send the message object refused.</summary>
    public sealed class MessageSendException : OrrimException
    {
        public MessageSendException(MessagesResult result)
            : base("the message was refused: " + MessageChannels.ResultName(result))
        {
            Result = result;
        }

        public MessagesResult Result { get; }
    }

    /// <summary>Marks a method that native code calls, for ahead-of-time
    /// runtimes that look for an attribute of this name.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type)
        {
            Type = type;
        }

        public Type Type { get; }
    }

    /// <summary>Owns a native object: its destroy function runs exactly once,
    /// when the last call that uses the object returns after Dispose, or in
    /// the finalizer. It also frees the owner's weak GCHandle, after the
    /// destroy, since a destroy may still call back.</summary>
    internal sealed class OwnedHandle : SafeHandle
    {
        [ThreadStatic] private static int destroying;

        private readonly Action<IntPtr> destroy;
        private IntPtr owner;

        public OwnedHandle(Action<IntPtr> destroy, IntPtr owner) : base(IntPtr.Zero, true)
        {
            this.destroy = destroy;
            this.owner = owner;
        }

        /// <summary>True on a thread inside a destroy: exceptions of the
        /// callbacks it makes are dropped, as nobody is left to take them.</summary>
        public static bool Destroying
        {
            get { return destroying > 0; }
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        public void Attach(IntPtr pointer)
        {
            SetHandle(pointer);
        }

        /// <summary>For a creation that failed: frees the owner's GCHandle
        /// (no native object holds it).</summary>
        public void Abandon()
        {
            FreeOwner();
            SetHandleAsInvalid();
        }

        protected override bool ReleaseHandle()
        {
            ++destroying;
            try
            {
                destroy(handle);
            }
            finally
            {
                --destroying;
                FreeOwner();
            }
            return true;
        }

        private void FreeOwner()
        {
            if (owner != IntPtr.Zero)
            {
                GCHandle.FromIntPtr(owner).Free();
                owner = IntPtr.Zero;
            }
        }
    }

    /// <summary>One call into the library: holds a reference on the handle,
    /// so that a Dispose from inside a callback destroys the object only
    /// when the call returns, and keeps the owning object alive till then.
    /// </summary>
    internal struct NativeCall : IDisposable
    {
        private readonly SafeHandle handle;
        private readonly object owner;
        public readonly IntPtr Pointer;

        public NativeCall(SafeHandle handle, object owner)
        {
            bool added = false;
            handle.DangerousAddRef(ref added); // ObjectDisposedException once disposed
            this.handle = handle;
            this.owner = owner;
            Pointer = handle.DangerousGetHandle();
        }

        public void Dispose()
        {
            handle.DangerousRelease();
            GC.KeepAlive(owner);
        }
    }

    internal static class Callbacks
    {
        [ThreadStatic] private static ExceptionDispatchInfo pending;

        /// <summary>A weak GCHandle of the object, as the context of its
        /// callbacks.</summary>
        public static IntPtr Context(object owner)
        {
            return GCHandle.ToIntPtr(GCHandle.Alloc(owner, GCHandleType.Weak));
        }

        /// <summary>The object of a callback's context, or null once it was
        /// collected (a destroy from the finalizer).</summary>
        public static T Owner<T>(IntPtr context) where T : class
        {
            return context == IntPtr.Zero ? null : GCHandle.FromIntPtr(context).Target as T;
        }

        /// <summary>Keeps the first exception a handler threw on this thread,
        /// to be thrown when the call into the library returns (an exception
        /// must not unwind through the library's frames).</summary>
        public static void Fail(Exception exception)
        {
            if (!OwnedHandle.Destroying && pending == null)
            {
                pending = ExceptionDispatchInfo.Capture(exception);
            }
        }

        /// <summary>Throws what a handler threw during the call that just
        /// returned.</summary>
        public static void ThrowPending()
        {
            ExceptionDispatchInfo exception = pending;
            if (exception != null)
            {
                pending = null;
                exception.Throw();
            }
        }

        /// <summary>An exception for a creation the library refused, with
        /// the error it logged during the call when a log handler took it.</summary>
        public static OrrimException Refused(string function, string loggedError)
        {
            string reason = loggedError != null
                ? ": " + loggedError.TrimEnd('\n')
                : " (the reason is logged at LogLevel.Error: see Library.SetLogHandler)";
            return new OrrimException(function + " refused the configuration or ran out of memory" + reason);
        }
    }
}
