// The declarations against what the libraries export (exports.txt).

using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class ExportsTests
    {
        // Exported, and left out on purpose: the variadic printf, and the
        // variable that SetAssertFunction writes.
        private static readonly string[] NotDeclared = { "orrim_printf", "orrim_assert_function" };

        private static IEnumerable<KeyValuePair<MethodInfo, DllImportAttribute>> Declarations(Type type)
        {
            return type.GetMethods(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static | BindingFlags.Instance)
                .Select(method => new KeyValuePair<MethodInfo, DllImportAttribute>(
                            method, (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault()))
                .Where(pair => pair.Value != null);
        }

        private static string EntryPoint(KeyValuePair<MethodInfo, DllImportAttribute> declaration)
        {
            return declaration.Value.EntryPoint ?? declaration.Key.Name;
        }

        [Test]
        public void EveryExportButTwoIsDeclaredOnce()
        {
            var exported = Inputs.Lines("ORRIM_EXPORTS_FILE").Where(line => line.Length > 0).ToList();
            foreach (string name in NotDeclared)
            {
                CollectionAssert.Contains(exported, name, "exports.txt lists " + name);
            }
            var declared = Declarations(typeof(Native)).Select(EntryPoint).ToList();
            CollectionAssert.AllItemsAreUnique(declared, "one declaration per entry point");
            var missing = exported.Except(NotDeclared).Except(declared).ToList();
            var extra = declared.Except(exported).ToList();
            Assert.IsEmpty(missing, "exported, not declared: " + string.Join(", ", missing));
            Assert.IsEmpty(extra, "declared, not exported: " + string.Join(", ", extra));
        }

        [Test]
        public void EveryDeclarationNamesItsLibraryAndBinds()
        {
            foreach (var declaration in Declarations(typeof(Native)))
            {
                string name = EntryPoint(declaration);
                string library = name.StartsWith("orrim_messages_", StringComparison.Ordinal) ? Native.MessagesLibrary
                    : name.StartsWith("orrim_connection", StringComparison.Ordinal) ? Native.ConnectionsLibrary
                    : Native.CoreLibrary;
                Assert.AreEqual(library, declaration.Value.Value, name + ": library");
                Assert.AreEqual(CallingConvention.Cdecl, declaration.Value.CallingConvention, name + ": calling convention");
                Assert.DoesNotThrow(() => Marshal.Prelink(declaration.Key), name + " resolves in " + library);
            }
        }

        [Test]
        public void OnlyNativeDeclaresEntryPoints()
        {
            var elsewhere = typeof(Native).Assembly.GetTypes()
                .Where(type => type != typeof(Native))
                .SelectMany(type => Declarations(type).Select(declaration => type.Name + "." + declaration.Key.Name))
                .ToList();
            Assert.IsEmpty(elsewhere, string.Join(", ", elsewhere));
        }

        [Test]
        public void EveryCallbackTypeIsCdecl()
        {
            var callbacks = typeof(Native).GetNestedTypes().Where(type => type.IsSubclassOf(typeof(Delegate))).ToList();
            // orrim_transmit_packet_function_t -> TransmitPacketFunction; the
            // variadic printf sink has none.
            var typedefs = Regex.Matches(Inputs.HeaderText(), @"typedef [^;]*\(\*orrim_(\w+)_t\)")
                .Cast<Match>()
                .Select(match => Inputs.PascalCase(match.Groups[1].Value))
                .Where(name => name != "PrintfFunction");
            CollectionAssert.AreEquivalent(typedefs, callbacks.Select(type => type.Name),
                                           "one delegate per callback type of the headers");
            foreach (Type type in callbacks)
            {
                var attribute = (UnmanagedFunctionPointerAttribute)type
                    .GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false).SingleOrDefault();
                Assert.IsNotNull(attribute, type.Name);
                Assert.AreEqual(CallingConvention.Cdecl, attribute.CallingConvention, type.Name);
            }
        }
    }
}
